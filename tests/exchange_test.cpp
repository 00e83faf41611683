// One worker's exchanges, warm-up and measurement against a scripted fake
// service: statuses, framing, acknowledgements, crediting, the window's cut and
// cancellation.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "main/config.hpp"
#include "speedtest/download_window.hpp"
#include "speedtest/exchange_errors.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/worker.hpp"
#include "support/fake_service.hpp"
#include "support/waiting.hpp"
#include "support/worker_rig.hpp"

namespace kst {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::after;
using testing::scriptedConn;
using testing::request;
using testing::contentLength;
using testing::fakeService;
using testing::milestone;
using rig = testing::workerRig;  // a 300 ms window, a 1 s drain

after respond(scriptedConn& c, std::string_view raw) { return c.send(raw) ? after::keepAlive : after::close; }

after reply(scriptedConn& c, std::string_view status, std::string_view body) {
  return respond(c, "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body));
}

// Reads an upload whole and answers it with `body`.
testing::behaviour acknowledgeWith(std::string body) {
  return [body](const request& req, scriptedConn& c) {
    c.discard(contentLength(req));
    return reply(c, "200 OK", body);
  };
}

TEST(Exchange, StatusAndBodyFailures) {
  // A failure is told by its identity; the two that carry the status line
  // are told by the text the failure line prints.
  struct tc {
    const char* name;
    mode kind;
    std::int64_t size;
    testing::behaviour b;
    std::variant<error, std::string> want;  // no error: success
  };
  const std::string ack = "{\"acceptedBytes\":16384}";
  const std::string big(4096 - ack.size() - 1, ' ');
  const std::vector<tc> cases{
      {"probe answered 200", modeProbe, 0, [](auto&, auto& c) { return reply(c, "200 OK", ""); },
       "unexpected speed test response: 200 OK"},
      {"redirect", modeDown, 100,
       [](auto&, auto& c) { return respond(c, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"); },
       "unexpected speed test response: 302 Found"},
      {"one byte short", modeDown, 100, [](auto&, auto& c) { return reply(c, "200 OK", std::string(99, 'x')); },
       errIncompleteDownload},
      {"one byte long", modeDown, 100, [](auto&, auto& c) { return reply(c, "200 OK", std::string(101, 'x')); },
       errIncompleteDownload},
      {"acknowledgement names another size", modeUp, 16384,
       acknowledgeWith("{\"acceptedBytes\":16383}"),
       errIncompleteAcknowledgement},
      {"acceptedBytes as a string", modeUp, 16384,
       acknowledgeWith("{\"acceptedBytes\":\"16384\"}"),
       errInvalidAcknowledgement},
      {"member spelled with a capital", modeUp, 16384,
       acknowledgeWith("{\"AcceptedBytes\":16384}"),
       errIncompleteAcknowledgement},
      {"null body", modeUp, 16384,
       acknowledgeWith("null"),
       errIncompleteAcknowledgement},
      {"4,097-byte acknowledgement", modeUp, 16384,
       acknowledgeWith(ack + big + "  "),
       errInvalidAcknowledgement},
      {"4,096-byte acknowledgement", modeUp, 16384,
       acknowledgeWith(ack + big + " "),
       error{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService svc;
    svc.on(c.kind == modeProbe ? "/latency" : c.kind == modeDown ? "/down" : "/upload", c.b);
    rig r(svc.url(), c.kind == modeUp ? modeUp : modeDown);
    const auto [took, err] = r.exchange(c.kind, c.size, false);
    const bool failedAtStatus = std::holds_alternative<std::string>(c.want);
    if (failedAtStatus) {
      EXPECT_EQ(err.message(), std::get<std::string>(c.want));
    } else if (const error& want = std::get<error>(c.want)) {
      EXPECT_TRUE(err.is(want)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(took == duration{0}, failedAtStatus) << "a body failure still reports its duration";
    EXPECT_EQ(svc.requests("/elsewhere"), 0);
  }
}

// Records the requests of a path and then answers them as usual.
struct recorder {
  std::mutex mu;
  std::vector<request> seen;

  testing::behaviour then(testing::behaviour b) {
    return [this, b](const request& req, scriptedConn& c) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      return b(req, c);
    };
  }
};

TEST(Exchange, RequestsKeepTheBasePathAndCarryTheFourHeaders) {
  fakeService svc;
  recorder rec;
  svc.on("/base/down", rec.then(fakeService::download));
  svc.on("/base/latency", rec.then(fakeService::latency));
  rig r(svc.url() + "/base");
  EXPECT_FALSE(r.exchange(modeDown, 1'048'576, true).second);
  EXPECT_FALSE(r.exchange(modeProbe, 0, false).second);
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].method, "GET");
  EXPECT_EQ(rec.seen[0].target, "/base/down?bytes=1048576");
  EXPECT_EQ(rec.seen[1].target, "/base/latency");
  for (const auto& req : rec.seen) {
    EXPECT_EQ(req.header("User-Agent").value_or("").rfind("Kestrix-Speedtest/1.0 (+https://", 0), 0u);
    EXPECT_EQ(req.header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(req.header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(contentLength(req), 0);
  }
  EXPECT_EQ(rec.seen[0].header("X-Speedtest-Phase").value_or(""), "measure");
  EXPECT_EQ(rec.seen[1].header("X-Speedtest-Phase").value_or(""), "warmup");
  EXPECT_EQ(r.w->counters.bytes.load(), 1'048'576);
}

// A measured upload's size is credited by the next exchange that reaches its
// expected status over the same connection, and dropped when that exchange
// needed a new one.
TEST(Exchange, UploadIsCreditedOneExchangeLate) {
  for (const bool sameConnection : {true, false}) {
    SCOPED_TRACE(sameConnection ? "same connection" : "new connection");
    fakeService svc;
    if (!sameConnection) {
      // The answer says the connection ends, so the next exchange must dial.
      svc.on("/upload", [](const request& req, scriptedConn& c) {
        c.discard(contentLength(req));
        c.send(testing::response("200 OK", "{\"acceptedBytes\":1048576}", "Connection: close\r\n"));
        return after::close;
      });
    }
    rig r(svc.url(), modeUp);
    ASSERT_FALSE(r.exchange(modeUp, 1'048'576, true).second);
    EXPECT_EQ(r.w->counters.bytes.load(), 0);
    EXPECT_EQ(r.w->pending, 1'048'576);
    EXPECT_EQ(r.w->counters.acked, 1'048'576);
    ASSERT_FALSE(r.exchange(modeProbe, 0, false).second);
    EXPECT_EQ(r.w->counters.bytes.load(), sameConnection ? 1'048'576 : 0);
    EXPECT_EQ(r.w->pending, 0);
  }
}

TEST(Exchange, ShortDownloadStillCountsWhatArrivedInsideTheWindow) {
  fakeService svc;
  svc.on("/down", [](auto&, auto& c) {
    return respond(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  });
  rig r(svc.url());
  const auto [took, err] = r.exchange(modeDown, 1001, true);
  EXPECT_TRUE(err.is(errIncompleteDownload)) << err.message();
  EXPECT_EQ(r.w->counters.bytes.load(), 1000);
}

// The read that finds the window closed ends the download and counts nothing.
TEST(Exchange, MeasuredReadAfterTheClosingCountsNothing) {
  fakeService svc;
  rig r(svc.url());
  r.w->win->closesAt(clock::now() - 1s);
  const auto [took, err] = r.exchange(modeDown, 65536, true);
  EXPECT_TRUE(err.is(errWindowClosed)) << err.message();
  EXPECT_EQ(r.w->counters.bytes.load(), 0);
  EXPECT_GT(took, duration{0});
}

// The shared window closes 300 ms after the first measured byte and cuts the
// download in flight; the measurement then ends normally.
TEST(Measure, WindowCutsTheDownloadInFlight) {
  fakeService svc;
  svc.on("/down", [](const request&, scriptedConn& c) {
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n")) return after::close;
    for (int i = 0; i < 1000; ++i) {  // a slow trickle: 16 KiB every 10 ms
      if (!c.sendFill(16384, '\0')) return after::close;
      std::this_thread::sleep_for(10ms);
    }
    return after::close;
  });
  rig r(svc.url());
  const auto start = clock::now();
  const auto [at, err, inProbe] = r.await(measure(*r.w, scope::background(), start, r.cfg, warmFigures{}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_GE(at - start, 300ms);
  EXPECT_LT(at - start, 1300ms);  // cut at the window, not at the deadline
  EXPECT_GT(r.w->counters.bytes.load(), 0);
  EXPECT_LT(r.w->counters.bytes.load(), 67108864);
  EXPECT_FALSE(r.w->win->open());
}

// A service that pauses with fewer bytes than the connection's low-water
// mark in flight: those bytes wait in the kernel, and when the window's
// closing cuts the wait they still count, for they arrived 300 ms before it.
TEST(Measure, BytesThatArrivedBeforeTheClosingCountWhileTheServicePauses) {
  constexpr std::uint64_t fast = 8ull << 20;
  for (const std::uint64_t tail : {12'288ull, 61'440ull}) {
    SCOPED_TRACE("tail " + std::to_string(tail));
    fakeService svc;
    svc.on("/down", [tail](const request&, scriptedConn& c) {
      if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n")) return after::close;
      c.sendFill(fast, '\0');
      c.sendFill(tail, '\0');
      c.waitClosed();
      return after::close;
    });
    rig r(svc.url());
    const auto [at, err, inProbe] = r.await(measure(*r.w, scope::background(), clock::now(), r.cfg, warmFigures{}));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(r.w->counters.bytes.load(), static_cast<std::int64_t>(fast + tail));
  }
}

TEST(Measure, DownloadAfterTheWindowClosedSendsNothing) {
  fakeService svc;
  rig r(svc.url());
  r.w->win->closesAt(clock::now() - 1s);
  const auto [at, err, inProbe] = r.await(measure(*r.w, scope::background(), clock::now(), r.cfg, warmFigures{}));
  EXPECT_FALSE(err);
  EXPECT_EQ(svc.requests("/down"), 0);
}

TEST(Exchange, CancellingTheScopeAbortsAStalledExchangePromptly) {
  for (const char* path : {"/latency", "/down", "/upload"}) {
    SCOPED_TRACE(path);
    milestone stalled;  // outlives the service's threads
    fakeService svc;
    svc.on(path, [&](auto&, auto& c) {
      stalled.pass();
      c.waitClosed();
      return after::close;
    });
    rig r(svc.url(), std::string_view(path) == "/upload" ? modeUp : modeDown);
    auto sc = scope::background().child();
    std::thread canceller([&] {
      EXPECT_TRUE(stalled.waitFor(10s));
      sc.cancel();
    });
    const auto began = clock::now();
    const mode kind = std::string_view(path) == "/latency" ? modeProbe
                      : std::string_view(path) == "/down"  ? modeDown
                                                           : modeUp;
    // The upload is large enough to fill the socket buffers and stall too.
    const auto [took, err] = r.exchange(kind, 64 << 20, false, sc);
    canceller.join();
    EXPECT_TRUE(err.is(errCanceled)) << err.message();
    EXPECT_LT(clock::now() - began, testing::scaled(5s));
    // The connection went with the exchange: the next one dials anew.
    svc.on(path, nullptr);
  }
}

TEST(Warm, DownloadWorkerSendsTwoProbes) {
  fakeService svc;
  rig r(svc.url());
  const auto [fig, err] = r.await(warm(*r.w, scope::background(), clock::now() + 5s));
  EXPECT_FALSE(err);
  EXPECT_EQ(svc.requests("/latency"), 2);
  EXPECT_EQ(svc.requests("/upload"), 0);
  EXPECT_EQ(fig.warmSize, 0);
  EXPECT_GT(fig.latency, duration{0});
}

// The ladder climbs while the latest upload took under 250 ms. The service
// makes a rung slow for certain; it cannot make one fast for certain: on a
// loaded machine a rung it does not hold up may take 250 ms too, and then the
// climb rightly stops there.
TEST(Warm, UploadLadder) {
  constexpr duration stepLimit = 250ms;
  struct tc {
    std::map<std::int64_t, duration> delays;
    std::vector<std::int64_t> sent;  // as it goes when only the delayed rungs are slow
  };
  const std::vector<tc> cases{
      {{{16384, 40ms}, {65536, 60ms}, {1048576, 300ms}}, {16384, 65536, 1048576}},
      {{{16384, 250ms}}, {16384}},
      {{}, {16384, 65536, 1048576, 8388608}},
  };
  for (const auto& c : cases) {
    fakeService svc;
    std::mutex mu;
    std::vector<std::int64_t> sent;
    svc.on("/upload", [&](const request& req, scriptedConn& conn) {
      {
        std::lock_guard lock(mu);
        sent.push_back(contentLength(req));
      }
      if (auto it = c.delays.find(contentLength(req)); it != c.delays.end()) std::this_thread::sleep_for(it->second);
      return fakeService::upload(req, conn);
    });
    rig r(svc.url(), modeUp);
    const auto [fig, err] = r.await(warm(*r.w, scope::background(), clock::now() + testing::scaled(10s)));
    EXPECT_FALSE(err);
    ASSERT_FALSE(sent.empty());
    ASSERT_LE(sent.size(), c.sent.size());
    // The rungs in order, up to where the climb stopped.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), c.sent.begin())) << ::testing::PrintToString(sent);
    EXPECT_EQ(fig.warmSize, sent.back());
    if (sent.size() < c.sent.size()) {
      EXPECT_GE(fig.warmTime, stepLimit) << "the climb stopped after a fast rung of " << sent.back();
    } else if (auto it = c.delays.find(c.sent.back()); it != c.delays.end()) {
      EXPECT_GE(fig.warmTime, it->second);
    }
    EXPECT_EQ(svc.requests("/latency"), 3);
    EXPECT_EQ(r.w->counters.bytes.load(), 0);  // warm-up counts nothing
  }
}

TEST(Warm, DeadlineGivesConnectTimeoutButCancellationStaysItself) {
  milestone stalled;  // outlives the service's threads
  fakeService svc;
  svc.on("/upload", [](auto&, auto& c) {
    c.waitClosed();
    return after::close;
  });
  {
    rig r(svc.url(), modeUp);
    const error err = r.await(warm(*r.w, scope::background(), clock::now() + 300ms)).second;
    EXPECT_TRUE(err.is(errConnectTimeout)) << err.message();
  }
  {
    svc.on("/upload", [&](auto&, auto& c) {
      stalled.pass();
      c.waitClosed();
      return after::close;
    });
    rig r(svc.url(), modeUp);
    auto sc = scope::background().child();
    std::thread canceller([&] {
      EXPECT_TRUE(stalled.waitFor(10s));
      sc.cancel();
    });
    const error err = r.await(warm(*r.w, sc, clock::now() + 5s)).second;
    canceller.join();
    EXPECT_TRUE(err.is(errCanceled)) << err.message();
  }
}

// The texts the failure line prints for the exchange's own errors.
TEST(ExchangeErrors, PrintedText) {
  struct tc {
    error err;
    const char* text;
  };
  for (const auto& [err, text] : {
           tc{errIncompleteDownload, "incomplete test download"},
           tc{errInvalidAcknowledgement, "invalid upload acknowledgement"},
           tc{errIncompleteAcknowledgement, "server did not acknowledge the complete upload"},
           tc{errInvalidRequestUrl, "invalid speed test request URL"},
           tc{errWindowClosed, "measurement window closed"},
           tc{unexpectedResponse("302 Found"), "unexpected speed test response: 302 Found"},
           tc{firstByteTooLate(3s), "the speed test service took more than 3s to send the first byte"},
       }) {
    EXPECT_EQ(err.message(), text);
  }
  EXPECT_TRUE(unexpectedResponse("302 Found").is(errUnexpectedResponse));
  EXPECT_TRUE(firstByteTooLate(3s).is(errFirstByteTooLate));
}

}  // namespace
}  // namespace kst
