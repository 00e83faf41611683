// Whole runs with latency under load turned on, against a fake service that
// answers its latency probes late, or not at all, once the measurement has
// begun.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/config.hpp"
#include "speedtest/run.hpp"
#include "support/fake_service.hpp"
#include "support/forward_proxy.hpp"
#include "support/waiting.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::after;
using testing::fakeService;
using testing::request;
using testing::scriptedConn;

config latencyConfig(const std::string& url) {
  config c = defaultConfig();
  c.url = url;
  c.connections = 2;
  // A slow build stretches the work and the window alike, so the window
  // still holds as many probes.
  c.warmup = testing::scaled(3s);
  c.window = testing::scaled(1500ms);
  c.drain = 1s;
  c.latency = true;
  return c;
}

// Turns its latency answers bad once a counted exchange has arrived: from
// then on every probe the service gets comes from the probing connection
// (the workers' own probes are warm-up ones, and an upload's last one comes
// after the window).
class lateService {
 public:
  using answer = std::function<after(const request&, scriptedConn&)>;

  explicit lateService(answer underLoad) : underLoad_(std::move(underLoad)) {
    auto seen = measuring_;
    auto watch = [seen](auto standard) {
      return [seen, standard](const request& req, scriptedConn& c) {
        if (req.header("X-Speedtest-Phase") == "measure") seen->store(true);
        return standard(req, c);
      };
    };
    svc.on("/down", watch(fakeService::download));
    svc.on("/upload", watch(fakeService::upload));
    svc.on("/latency", [seen, a = underLoad_](const request& req, scriptedConn& c) {
      return seen->load() ? a(req, c) : fakeService::latency(req, c);
    });
  }

  fakeService svc;

 private:
  std::shared_ptr<std::atomic<bool>> measuring_ = std::make_shared<std::atomic<bool>>(false);
  answer underLoad_;
};

// The service holds each probe under load for a known time; the figures read
// it back. The delay grows with the build's slowness so that it stays above
// the machine's own noise; a fault such as a probe counted twice or timed
// with the exchange it waited behind is off by the whole delay, and each
// upper bound keeps half of it for noise. An oversubscribed machine can
// still hold a whole run's probes up by more than that, so those bounds need
// to hold in one of three runs; everything else holds in every run.
TEST(LatencyRun, LoadedProbesReadBackTheServiceDelay) {
  constexpr duration held = testing::scaled(duration(80ms));
  constexpr double heldMs = 80.0 * testing::buildSlowdown;
  for (const mode m : {modeDown, modeUp}) {
    SCOPED_TRACE(m == modeDown ? "down" : "up");
    bool near = false;
    std::string seen;
    for (int attempt = 0; attempt < 3 && !near; ++attempt) {
      lateService late([held](const request& req, scriptedConn& c) {
        std::this_thread::sleep_for(held);  // the service's delay, not a wait of the test
        return fakeService::latency(req, c);
      });
      const auto result = run(scope::background(), m, nullptr, latencyConfig(late.svc.url()));
      ASSERT_FALSE(result.err) << result.err.message();
      EXPECT_EQ(result.connections, 2) << "the probing connection is not one of the run's";
      ASSERT_TRUE(result.latency);
      const latencyReport& l = *result.latency;
      ASSERT_TRUE(l.idle && l.loaded && l.loadedP90 && l.jitter);
      EXPECT_GE(*l.idle, 0);
      EXPECT_GE(*l.loaded, heldMs);
      EXPECT_GE(*l.loadedP90, *l.loaded);
      // Two warm-up probes per download worker (three per upload worker, and
      // its last one), then the probes under load: about one per 100 ms slot.
      const std::int64_t workerProbes = m == modeDown ? 4 : 8;
      EXPECT_GE(late.svc.requests("/latency"), workerProbes + 1 + 5);
      if (m == modeUp) {
        EXPECT_TRUE(l.loadedTcpRtt) << "an upload's sockets have a smoothed RTT";
      }
      // The warm-up probes were not held; the delay is the same for every
      // probe under load, so what varies is the machine's own noise, and the
      // first probe, which may beat the first counted exchange to the
      // service and go unheld.
      near = *l.idle < heldMs / 2 && *l.loaded < heldMs * 1.5 && *l.jitter < heldMs / 2;
      seen += " idle " + std::to_string(*l.idle) + ", loaded " + std::to_string(*l.loaded) + ", jitter " +
              std::to_string(*l.jitter) + ";";
    }
    EXPECT_TRUE(near) << "held " << heldMs << " ms; in each run:" << seen;
  }
}

// A probing connection whose probes fail, or whose connection breaks, leaves
// the loaded figures empty (null in the record) and the run untouched.
TEST(LatencyRun, FailingProbesLeaveTheirFiguresEmptyAndTheRunAlone) {
  const struct {
    const char* name;
    lateService::answer underLoad;
  } rows[] = {
      {"error status",
       [](const request&, scriptedConn& c) {
         return c.send(testing::response("500 Internal Server Error")) ? after::keepAlive : after::close;
       }},
      {"connection closed unanswered", [](const request&, scriptedConn&) { return after::close; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lateService late(r.underLoad);
    const auto result = run(scope::background(), modeDown, nullptr, latencyConfig(late.svc.url()));
    ASSERT_FALSE(result.err) << result.err.message();
    EXPECT_GT(result.bytes, 0);
    EXPECT_EQ(result.connections, 2);
    ASSERT_TRUE(result.latency);
    EXPECT_TRUE(result.latency->idle);
    EXPECT_FALSE(result.latency->loaded);
    EXPECT_FALSE(result.latency->loadedP90);
    EXPECT_FALSE(result.latency->jitter);
    EXPECT_GE(late.svc.requests("/latency"), 4 + 2) << "the probes went on after failing";
  }
}

// Off, the run makes no probing connection and reports no latency.
TEST(LatencyRun, OffMeansNoProbesAndNoReport) {
  fakeService svc;
  auto cfg = latencyConfig(svc.url());
  cfg.latency = false;
  const auto result = run(scope::background(), modeDown, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  EXPECT_FALSE(result.latency);
  EXPECT_EQ(svc.requests("/latency"), 4) << "the workers' warm-up probes only";
}

// The probes go the workers' way: through the proxy; and the TCP figure,
// which would only time the hop to the proxy, is left out.
TEST(LatencyRun, ThroughAProxyTheProbesGoItsWay) {
  fakeService svc;
  testing::forwardProxy proxy;
  auto cfg = latencyConfig(svc.url());
  cfg.proxy = [url = proxy.url()](const boost::urls::url_view&) { return proxyChoice{boost::urls::url(url), {}}; };
  const auto result = run(scope::background(), modeDown, nullptr, cfg);
  ASSERT_FALSE(result.err) << result.err.message();
  ASSERT_TRUE(result.latency);
  EXPECT_TRUE(result.latency->loaded);
  EXPECT_FALSE(result.latency->loadedTcpRtt);
  std::int64_t probes = 0;
  for (const auto& seen : proxy.requests()) probes += seen.target == svc.url() + "/latency" ? 1 : 0;
  EXPECT_GE(probes, 4 + 1 + 5) << "warm-up probes, the opening probe, probes under load";
  EXPECT_EQ(probes, svc.requests("/latency")) << "no probe went direct";
}

}  // namespace
}  // namespace kst
