// Whole runs against a local fake service: the warm-up gathering, the
// measurement, the live readings and every way a run ends.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/config.hpp"
#include "speedtest/errors.hpp"
#include "speedtest/run.hpp"
#include "support/fake_service.hpp"
#include "support/env_guard.hpp"
#include "support/forward_proxy.hpp"
#include "support/loopback.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::after;
using testing::blackhole;
using testing::scriptedConn;
using testing::request;
using testing::contentLength;
using testing::fakeService;

config testConfig(const std::string& url, std::int64_t connections) {
  config c = defaultConfig();
  c.url = url;
  c.connections = connections;
  c.warmup = 3s;
  c.window = 500ms;
  c.drain = 1s;
  return c;
}

// Sends the first `count` requests to `target` as their proxy, the rest direct.
// A question about the bare base URL (the run asks whether TLS or a proxy is
// in its way) is no request: it is answered direct and not counted.
proxyFunc firstThroughProxy(int count, const std::string& target) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, count, target](const boost::urls::url_view& u) {
    proxyChoice choice;
    if (u.path().empty()) return choice;
    if (calls->fetch_add(1) < count) choice.proxy = boost::urls::url(target);
    return choice;
  };
}

// Records the readings and fails the test if one arrives after run returned.
struct readings {
  std::mutex mu;
  std::vector<std::pair<clock::time_point, double>> seen;
  std::atomic<bool> returned{false};
  std::atomic<bool> late{false};

  progressFunc callback() {
    return [this](double v) {
      if (returned) late = true;
      std::lock_guard lock(mu);
      seen.emplace_back(clock::now(), v);
    };
  }
};

TEST(Run, DownloadCountsBytesInsideTheWindow) {
  fakeService svc;
  readings r;
  auto cfg = testConfig(svc.url(), 4);
  cfg.window = 1s;
  const auto result = run(scope::background(), modeDown, r.callback(), cfg);
  r.returned = true;
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_GT(result.bytes, 0);
  EXPECT_EQ(result.connections, 4);
  EXPECT_EQ(result.seconds, 1.0);
  EXPECT_DOUBLE_EQ(result.mbps, static_cast<double>(result.bytes) * 8 / 1.0 / 1e6);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.late);
  std::lock_guard lock(r.mu);
  // A reading every 250 ms over a measurement of about a second.
  EXPECT_GE(r.seen.size(), 2u);
  EXPECT_LE(r.seen.size(), 8u);
  for (auto& [t, v] : r.seen) EXPECT_GE(v, 0);
  EXPECT_EQ(svc.requests("/latency"), 8);
}

// On a fast path every worker stops a little before the window ends (the next
// upload would not fit), so the count is taken when the last one finished.
TEST(Run, UploadCountedFromSockets) {
  fakeService svc;
  auto cfg = testConfig(svc.url(), 2);
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_GT(result.bytes, 0);
  EXPECT_EQ(result.connections, 2);
  EXPECT_GT(result.seconds, 0.25);
  EXPECT_LE(result.seconds, 0.5);
}

// A proxy named for the bare base URL makes the run count what the service
// acknowledged instead of the kernel's counts; the requests themselves still
// go direct.
TEST(Run, UploadCountedFromAcknowledgementsWhenAProxyMayBeInTheWay) {
  fakeService svc;
  auto cfg = testConfig(svc.url(), 2);
  cfg.proxy = [](const boost::urls::url_view& u) {
    proxyChoice c;
    if (u.path().empty()) c.proxy = boost::urls::url("http://proxy.invalid:3128");
    return c;
  };
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_GT(result.bytes, 0);
  EXPECT_EQ(result.bytes % 16384, 0);  // whole acknowledged uploads only
  EXPECT_GT(result.seconds, 0.0);
  EXPECT_LE(result.seconds, 0.5 + 1.0);
}

// Through a real proxy, in the clear or over TLS, both directions work; an
// upload is then counted from the service's acknowledgements, never from the
// kernel's counts of the connections to the proxy. An https proxy needs the
// trusted roots although the service is http.
TEST(Run, ThroughAProxy) {
  testing::testCa ca;
  const testing::envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  struct tc {
    bool proxyTls;
    mode m;
  };
  for (const auto& [proxyTls, m] : {tc{false, modeDown}, tc{false, modeUp}, tc{true, modeDown}, tc{true, modeUp}}) {
    SCOPED_TRACE(std::string(m == modeDown ? "down" : "up") + (proxyTls ? " via https proxy" : " via http proxy"));
    fakeService svc;
    testing::forwardProxy::options options;
    if (proxyTls) options.tls = testing::scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()};
    testing::forwardProxy proxy(options);
    auto cfg = testConfig(svc.url(), 2);
    cfg.proxy = [url = proxy.url()](const boost::urls::url_view&) { return proxyChoice{boost::urls::url(url), {}}; };
    const auto result = run(scope::background(), m, nullptr, cfg);
    ASSERT_FALSE(result.err) << result.err.message();
    EXPECT_GT(result.bytes, 0);
    EXPECT_EQ(result.connections, 2);
    if (m == modeUp) {
      EXPECT_EQ(result.bytes % 16384, 0);
    }
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().target.rfind(svc.url() + "/latency", 0), 0u) << seen.front().target;
  }
}

// An https service through an https proxy: each connection's TLS session
// with the service runs inside its session with the proxy, for whole runs both
// ways.
TEST(Run, HttpsServiceThroughAnHttpsProxy) {
  testing::testCa ca;
  const testing::envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  const testing::serviceProcess svc(KST_SERVER_BIN, testing::serviceProcess::tlsFiles{ca.certFile(), ca.keyFile()});
  const std::string authority = "localhost:" + std::to_string(svc.port());
  for (const mode m : {modeDown, modeUp}) {
    SCOPED_TRACE(m == modeDown ? "down" : "up");
    testing::forwardProxy proxy({.tls = testing::scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}});
    auto cfg = testConfig("https://" + authority, 2);
    cfg.proxy = [url = proxy.url()](const boost::urls::url_view&) { return proxyChoice{boost::urls::url(url), {}}; };
    const auto result = run(scope::background(), m, nullptr, cfg);
    ASSERT_FALSE(result.err) << result.err.message();
    EXPECT_GT(result.bytes, 0);
    EXPECT_EQ(result.connections, 2);
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.method + " " + r.target, "CONNECT " + authority);
  }
}

TEST(Run, WorkersThatNeverDialAreDropped) {
  fakeService svc;
  blackhole hole;
  auto cfg = testConfig(svc.url(), 8);
  cfg.warmup = 1s;
  cfg.proxy = firstThroughProxy(2, hole.url());
  const auto result = run(scope::background(), modeDown, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(result.connections, 6);
}

TEST(Run, EveryWorkerTimingOutBeforeDialling) {
  blackhole hole;
  readings r;
  auto cfg = testConfig("http://127.0.0.1:9", 3);
  cfg.warmup = 300ms;
  cfg.proxy = firstThroughProxy(1000, hole.url());
  const auto result = run(scope::background(), modeDown, r.callback(), cfg);
  EXPECT_TRUE(result.err.is(errConnectTimeout)) << result.err.message();
  EXPECT_EQ(result.err.message(), "speed test connection timed out");
  EXPECT_EQ(result.bytes, 0);
  EXPECT_EQ(result.connections, 0);
  std::lock_guard lock(r.mu);
  EXPECT_TRUE(r.seen.empty());
}

TEST(Run, ServiceErrorsEndTheRun) {
  struct tc {
    const char* name;
    mode m;
    const char* path;
    testing::behaviour b;
    const char* want;
  };
  auto stall = [](const request&, scriptedConn& c) {
    c.waitClosed();
    return after::close;
  };
  const std::vector<tc> cases{
      {"dialled, then warm-up ran out", modeDown, "/latency", stall, "speed test connection timed out"},
      {"download stalls before the first byte", modeDown, "/down", stall,
       "the speed test service took more than 1s to send the first byte"},
      {"download refused", modeDown, "/down",
       [](const request&, scriptedConn& c) {
         c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
         return after::keepAlive;
       },
       "unexpected speed test response: 500 Internal Server Error"},
      {"upload not acknowledged whole", modeUp, "/upload",
       [](const request& req, scriptedConn& c) {
         c.discard(contentLength(req));
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"acceptedBytes\":1}");
         return after::keepAlive;
       },
       "server did not acknowledge the complete upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    svc.on(c.path, c.b);
    auto cfg = testConfig(svc.url(), 2);
    cfg.warmup = 1s;
    const auto result = run(scope::background(), c.m, nullptr, cfg);
    EXPECT_EQ(result.err.message(), c.want);
    EXPECT_EQ(result.bytes, 0);
    EXPECT_EQ(result.connections, 0);
    EXPECT_EQ(result.mbps, 0);
  }
}

// How an upload ends when nothing, or nothing creditable, was sent in the
// window; through a possible proxy the service's acknowledgements count, else
// the kernel's.
TEST(Run, UploadsThatCountNothing) {
  struct tc {
    const char* name;
    bool viaProxy;
    bool slowWarmUp;        // the first warm-up upload takes longer than the window
    bool closeEveryUpload;  // no upload's size is ever credited
    const char* want;
  };
  const std::vector<tc> cases{
      {"too slow, acknowledgement-counted", true, true, false,
       "the connection is too slow to finish an upload in the test window"},
      {"too slow, socket-counted", false, true, false,
       "the connection is too slow to finish an upload in the test window"},
      {"acknowledged but never credited", true, false, true, "the speed test service never confirmed an upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    svc.on("/upload", [c](const request& req, scriptedConn& conn) {
      if (c.slowWarmUp) std::this_thread::sleep_for(600ms);
      if (!c.closeEveryUpload) return fakeService::upload(req, conn);
      conn.discard(contentLength(req));
      const std::string body = "{\"acceptedBytes\":" + std::to_string(contentLength(req)) + "}";
      conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
      return after::close;
    });
    auto cfg = testConfig(svc.url(), 2);
    if (c.viaProxy) {
      cfg.proxy = [](const boost::urls::url_view& u) {
        proxyChoice choice;
        if (u.path().empty()) choice.proxy = boost::urls::url("http://proxy.invalid:3128");
        return choice;
      };
    }
    const auto result = run(scope::background(), modeUp, nullptr, cfg);
    EXPECT_EQ(result.err.message(), c.want);
    EXPECT_EQ(result.connections, 0);
  }
}

// A worker whose connection is gone when the measurement starts leaves the
// kernel counts without a baseline: the run counts the acknowledgements.
TEST(Run, UploadWithoutBaselineFallsBackOnAcknowledgements) {
  fakeService svc;
  svc.on("/latency", [](const request&, scriptedConn& c) {
    c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return after::close;
  });
  const auto result = run(scope::background(), modeUp, nullptr, testConfig(svc.url(), 2));
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_GT(result.bytes, 0);
  EXPECT_EQ(result.bytes % 16384, 0);  // whole acknowledged uploads, not kernel counts
}

// Uploads still in flight when the window closes do not hold the result back:
// the count at the closing is the answer.
TEST(Run, SocketCountedUploadReturnsAtTheWindowWithUploadsInFlight) {
  fakeService svc;
  std::atomic<int> measured{0};
  svc.on("/upload", [&measured](const request& req, scriptedConn& c) {
    if (req.header("X-Speedtest-Phase").value_or("") == "measure" && ++measured > 2) {
      c.waitClosed();  // never finishes this upload
      return after::close;
    }
    return fakeService::upload(req, c);
  });
  auto cfg = testConfig(svc.url(), 2);
  cfg.drain = 5s;
  const auto began = clock::now();
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
  const auto took = clock::now() - began;
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(result.seconds, 0.5);
  EXPECT_GT(result.bytes, 0);
  EXPECT_LT(took, 5s);  // well before the drain would have ended it
}

}  // namespace
}  // namespace kst
