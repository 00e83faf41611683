// Whole runs against a local fake service: the warm-up gathering, the
// measurement, the live readings and every way a run ends.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/config.hpp"
#include "speedtest/speedtest_errors.hpp"
#include "speedtest/run.hpp"
#include "support/admit_gate.hpp"
#include "support/fake_service.hpp"
#include "support/env_guard.hpp"
#include "support/forward_proxy.hpp"
#include "support/loopback.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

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
  c.warmup = testing::scaled(3s);  // time for the warm-up's work, which a slow build stretches
  c.window = 500ms;
  c.drain = 1s;
  return c;
}

// A rule that names `proxyUrl` for every request and counts how often it was
// asked.
proxyFunc countedVia(const std::string& proxyUrl, std::shared_ptr<std::atomic<int>> asked) {
  return [proxyUrl, asked](const boost::urls::url_view&) {
    ++*asked;
    return proxyChoice{boost::urls::url(proxyUrl), {}};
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

// A proxy in the way makes the run count what the service acknowledged
// instead of the kernel's counts. The rule is asked once for the whole run,
// about the base URL; every exchange of every worker takes that route.
TEST(Run, UploadThroughAProxyIsCountedFromAcknowledgementsAndAsksTheRuleOnce) {
  fakeService svc;
  testing::forwardProxy proxy;
  auto cfg = testConfig(svc.url(), 2);
  auto asked = std::make_shared<std::atomic<int>>(0);
  cfg.proxy = countedVia(proxy.url(), asked);
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_GT(result.bytes, 0);
  EXPECT_EQ(result.bytes % 16384, 0);  // whole acknowledged uploads only
  EXPECT_GT(result.seconds, 0.0);
  EXPECT_LE(result.seconds, 0.5 + 1.0);
  EXPECT_EQ(asked->load(), 1);
  EXPECT_GE(proxy.requests().size(), 2u * 3);  // two probes and an upload, at least, per worker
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
    // The path is under test, not the pace: on a loaded machine an upload
    // through the proxy's relays may take well past the window.
    cfg.drain = 30s;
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
    cfg.drain = 30s;  // as above: the path is under test, not the pace
    const auto result = run(scope::background(), m, nullptr, cfg);
    ASSERT_FALSE(result.err) << result.err.message();
    EXPECT_GT(result.bytes, 0);
    EXPECT_EQ(result.connections, 2);
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.method + " " + r.target, "CONNECT " + authority);
  }
}

// Two of eight connections never get past their handshake: when the warm-up
// runs out those workers have never dialled, and the run measures with the
// other six.
TEST(Run, WorkersThatNeverDialAreDropped) {
  if (const auto why = testing::admitGate::unavailable(); !why.empty()) GTEST_SKIP() << why;
  fakeService svc;
  testing::admitGate gate(6, svc.port());
  auto cfg = testConfig(gate.url(), 8);
  // The two held back keep the warm-up to its end, so its length is what the
  // test costs; it must still leave the six room to warm up on a busy machine.
  cfg.warmup = testing::scaled(3s);
  const auto result = run(scope::background(), modeDown, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(result.connections, 6);
}

TEST(Run, EveryWorkerTimingOutBeforeDialling) {
  blackhole hole;
  readings r;
  auto cfg = testConfig("http://127.0.0.1:9", 3);
  cfg.warmup = 300ms;
  cfg.proxy = countedVia(hole.url(), std::make_shared<std::atomic<int>>(0));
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
    cfg.warmup = testing::scaled(1s);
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
    std::optional<testing::forwardProxy> proxy;
    if (c.viaProxy) {
      proxy.emplace();
      cfg.proxy = countedVia(proxy->url(), std::make_shared<std::atomic<int>>(0));
    }
    const auto result = run(scope::background(), modeUp, nullptr, cfg);
    EXPECT_EQ(result.err.message(), c.want);
    EXPECT_EQ(result.connections, 0);
  }
}

// A service that closes its connection after every answer without saying so:
// each worker sees it once (its second probe meets the close) and from then
// on gives every request a connection of its own. Counted from the kernel,
// both directions pass; counted from acknowledgements, an upload's size is
// only ever credited over a reused connection, so nothing is.
TEST(Run, AServiceThatClosesAfterEveryAnswer) {
  struct tc {
    const char* name;
    mode m;
    bool ackCounted;
    const char* want;  // empty: the run passes
  };
  const std::vector<tc> cases{
      {"download", modeDown, false, ""},
      {"upload counted from the kernel", modeUp, false, ""},
      {"upload counted from acknowledgements", modeUp, true, "the speed test service never confirmed an upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    for (const auto& route : {std::pair{"/latency", &fakeService::latency},
                              std::pair{"/down", &fakeService::download},
                              std::pair{"/upload", &fakeService::upload}}) {
      svc.on(route.first, [answer = route.second](const request& req, scriptedConn& conn) {
        answer(req, conn);
        return after::close;
      });
    }
    auto cfg = testConfig(svc.url(), 4);
    // Through a proxy an upload is counted from the acknowledgements.
    std::optional<testing::forwardProxy> proxy;
    if (c.ackCounted) {
      proxy.emplace();
      cfg.proxy = countedVia(proxy->url(), std::make_shared<std::atomic<int>>(0));
      cfg.drain = 30s;  // the run waits for the uploads in flight at the window's end, however slow
    }
    const auto result = run(scope::background(), c.m, nullptr, cfg);
    EXPECT_EQ(result.err.message(), c.want);
    if (!*c.want) {
      EXPECT_GT(result.bytes, 0);
      EXPECT_EQ(result.connections, 4);
    }
  }
}

// The final probe after a worker's last upload only lets the service's last
// acknowledgement be credited. Counted from the kernel, the upload does not
// need it: its failure, however early it comes, does not fail the run, whose
// count is then the one taken when the window closed. Counted from
// acknowledgements, it fails the run.
TEST(Run, AFailingFinalProbe) {
  struct tc {
    const char* name;
    std::int64_t connections;
    bool ackCounted;
    const char* want;  // empty: the run passes
  };
  const std::vector<tc> cases{
      {"counted from the kernel, 2 connections", 2, false, ""},
      {"counted from the kernel, 8 connections", 8, false, ""},
      {"counted from acknowledgements", 2, true, "unexpected speed test response: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    // The connections that carried a measured upload: every later probe on
    // them is refused.
    auto measured = std::make_shared<std::set<int>>();
    auto mu = std::make_shared<std::mutex>();
    svc.on("/upload", [measured, mu](const request& req, scriptedConn& conn) {
      if (req.header("X-Speedtest-Phase").value_or("") == "measure") {
        std::lock_guard lock(*mu);
        measured->insert(conn.index());
      }
      return fakeService::upload(req, conn);
    });
    svc.on("/latency", [measured, mu](const request& req, scriptedConn& conn) {
      bool refuse = false;
      {
        std::lock_guard lock(*mu);
        refuse = measured->count(conn.index()) > 0;
      }
      if (!refuse) return fakeService::latency(req, conn);
      return conn.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n") ? after::keepAlive
                                                                                           : after::close;
    });
    auto cfg = testConfig(svc.url(), c.connections);
    // Through a proxy an upload is counted from the acknowledgements.
    std::optional<testing::forwardProxy> proxy;
    if (c.ackCounted) {
      proxy.emplace();
      cfg.proxy = countedVia(proxy->url(), std::make_shared<std::atomic<int>>(0));
      cfg.drain = 30s;  // the run waits for the uploads in flight at the window's end, however slow
    }
    const auto result = run(scope::background(), modeUp, nullptr, cfg);
    EXPECT_EQ(result.err.message(), c.want);
    if (!*c.want) {
      EXPECT_GT(result.bytes, 0);
      EXPECT_EQ(result.connections, c.connections);
      EXPECT_EQ(result.seconds, 0.5);  // the count taken at the window's closing
    }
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
  auto cfg = testConfig(svc.url(), 2);
  // Counted by the workers, the run waits for the uploads in flight at the
  // window's end, sized by the warm-up's pace; on a loaded machine one may
  // take well past a 1 s drain. The fallback is under test, not the pace.
  cfg.drain = 30s;
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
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
  cfg.drain = 30s;
  const auto began = clock::now();
  const auto result = run(scope::background(), modeUp, nullptr, cfg);
  const auto took = clock::now() - began;
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_EQ(result.seconds, 0.5);
  EXPECT_GT(result.bytes, 0);
  EXPECT_LT(took, testing::scaled(5s));  // well before the drain would have ended it
}

}  // namespace
}  // namespace kst
