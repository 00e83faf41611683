// The service shared by many, end to end on loopback: a handful of addresses
// holding every connection they can, silent or trickling their header, lock
// nobody else out; evictions show in the metrics and the log; silent
// connections to the metrics listener do not block scraping. Attackers come
// from 127.0.1.x (all of 127.0.0.0/8 is loopback on Linux).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service.hpp"
#include "service_log.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"
#include "support/waiting.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using testing::getRequest;
using testing::serviceClient;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int slowBuild = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int slowBuild = 4;
#else
constexpr int slowBuild = 1;
#endif
#else
constexpr int slowBuild = 1;
#endif

// Descriptors for hundreds of attacking connections and the service's own.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Attacking clients on a thread of their own: each address keeps `perAddress`
// connections open, opening a new one as soon as the service closes one, and
// either sends nothing or trickles a header that never ends, a byte per
// connection every 100 ms. Bounded: it stops when told or after a minute.
class attack {
 public:
  attack(unsigned short port, int addresses, int perAddress, bool trickle)
      : thread_([=, this] { run(port, addresses, perAddress, trickle); }) {}
  attack(const attack&) = delete;
  attack& operator=(const attack&) = delete;
  ~attack() {
    stop_.store(true);
    thread_.join();
  }
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  void run(unsigned short port, int addresses, int perAddress, bool trickle) {
    struct held {
      std::string source;
      testing::ownedFd fd;
    };
    std::vector<held> conns;
    for (int a = 0; a < addresses; ++a) {
      const std::string source = "127.0.1." + std::to_string(a + 1);
      for (int i = 0; i < perAddress; ++i) conns.push_back({source, testing::dialFrom(source, port)});
    }
    const auto until = steadyClock::now() + 60s;
    auto nextByte = steadyClock::now();
    std::vector<pollfd> polled(conns.size());
    while (!stop_.load() && steadyClock::now() < until) {
      for (std::size_t i = 0; i < conns.size(); ++i) polled[i] = {conns[i].fd.get(), POLLIN, 0};
      ::poll(polled.data(), polled.size(), 20);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        char sink[512];
        const bool gone = c.fd.get() < 0 || ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                                             ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT) <= 0);
        if (!gone) continue;
        c.fd = testing::dialFrom(c.source, port);
        reconnects_.fetch_add(1);
      }
      if (trickle && steadyClock::now() >= nextByte) {
        nextByte = steadyClock::now() + 100ms;
        for (auto& c : conns) {
          if (c.fd.get() >= 0) ::send(c.fd.get(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reconnects_{0};
  std::thread thread_;
};

TEST(ServerAdmission, AHandfulOfAddressesLocksNobodyOut) {
  raiseDescriptorLimit();
  const struct {
    int addresses, perAddress;
    bool trickle;
  } cases[] = {{8, 64, false}, {64, 8, false}, {8, 64, true}, {64, 8, true}};
  // A sanitizer build's service, under attack on a busy machine, only has to
  // answer at all: the bound then just tells an answer from a lock-out.
  const auto bound = slowBuild > 1 ? 5000ms : 500ms;
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.addresses) + " addresses " +
                             (c.trickle ? "trickling headers" : "holding silent connections");
    SCOPED_TRACE(what);
    service svc;
    ASSERT_FALSE(svc.start(testing::loopbackOptions()));  // the defaults: 256 in all
    attack attackers(svc.port(), c.addresses, c.perAddress, c.trickle);
    // Every place taken, and the attackers pushing for more, before the
    // client comes.
    for (auto until = steadyClock::now() + 20s;
         (svc.openConnections() < 256 || attackers.reconnects() == 0) && steadyClock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(svc.openConnections(), 256u);
    ASSERT_GT(attackers.reconnects(), 0u);
    int answered = 0;
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
      const auto began = steadyClock::now();
      serviceClient client("127.0.0.1", svc.port(), std::nullopt, "127.0.0.3");
      const auto reply = client.send(getRequest("/latency")) ? client.read(bound) : std::nullopt;
      const auto took = std::chrono::duration<double, std::milli>(steadyClock::now() - began).count();
      if (reply && reply->status == 204 && took <= bound.count()) ++answered;
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(20ms);  // spread over the attack
    }
    std::printf("%s: %d of 20 answered, slowest %.1f ms; the attackers reconnected %zu times\n",
                what.c_str(), answered, slowest, attackers.reconnects());
    EXPECT_GE(answered, 19);
  }
}

// The port of a service's metrics listener.
unsigned short metricsPort(const service& svc) {
  const auto url = svc.metricsUrl();  // http://127.0.0.1:PORT/metrics
  const auto colon = url.rfind(':');
  return static_cast<unsigned short>(std::stoi(url.substr(colon + 1)));
}

// The value of one series in a scrape, -1 when it is missing.
double seriesValue(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

std::string scrape(unsigned short port) {
  serviceClient client("127.0.0.1", port);
  const auto reply = client.send(getRequest("/metrics")) ? client.read(5s) : std::nullopt;
  return reply ? reply->body : std::string();
}

// Everything written to a temporary file so far.
std::string contentsOf(std::FILE* f) {
  std::fflush(f);
  std::string out;
  std::rewind(f);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServerAdmission, EvictionsAreCountedByReasonAndLoggedWithinBounds) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  {
    service svc(log);
    auto o = testing::loopbackOptions();
    o.maxConnections = 4;
    o.idleGrace = 0ms;  // a kept connection may make room as soon as it has answered
    o.metricsListen = "127.0.0.1";
    ASSERT_FALSE(svc.start(o));
    // One kept connection that has answered, then three silent ones.
    serviceClient kept("127.0.0.1", svc.port(), std::nullopt, "127.0.1.1");
    ASSERT_TRUE(kept.send(getRequest("/latency")));
    ASSERT_EQ(kept.read(5s).value_or(testing::httpReply{}).status, 204);
    std::vector<serviceClient> silent;
    for (int i = 0; i < 3; ++i) silent.emplace_back("127.0.0.1", svc.port(), std::nullopt, "127.0.1.1");
    for (auto until = steadyClock::now() + 10s;
         svc.openConnections() < 4 && steadyClock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(svc.openConnections(), 4u);
    // Newcomers from other addresses, each served and gone: the kept one
    // (idle longest) makes room first, then the silent ones, then the
    // attacker has no more to give.
    constexpr int newcomers = 12;
    int served = 0;
    for (int i = 0; i < newcomers; ++i) {
      serviceClient c("127.0.0.1", svc.port(), std::nullopt, ("127.0.2." + std::to_string(i + 1)).c_str());
      served += c.send(getRequest("/latency")) && c.read(5s).value_or(testing::httpReply{}).status == 204;
      // Keep it open: each newcomer holds a place of its own.
      silent.push_back(std::move(c));
    }
    EXPECT_EQ(served, newcomers);
    EXPECT_TRUE(kept.closedByServer(5s));
    const auto text = scrape(metricsPort(svc));
    const double byIdle = seriesValue(text, R"(kestrix_speedtest_connections_evicted_total{reason="idle"})");
    const double bySilence =
        seriesValue(text, R"(kestrix_speedtest_connections_evicted_total{reason="silent"})");
    EXPECT_EQ(bySilence, 3) << text;
    // The kept one, then newcomers that had answered, each making room for
    // the next.
    EXPECT_EQ(byIdle, newcomers - 3) << text;
    svc.stop();
  }
  const auto lines = contentsOf(log);
  std::fclose(log);
  EXPECT_EQ(count(lines, "evicted a connection from 127.0.1.1:"), 4u) << lines;
  EXPECT_EQ(count(lines, "(no request in "), 3u) << lines;
  EXPECT_EQ(count(lines, "evicted a connection from "), serviceLog::linesPerWindow) << lines;
  EXPECT_EQ(count(lines, "suppressed " + std::to_string(12 - serviceLog::linesPerWindow) +
                             " more eviction lines"),
            1u)
      << lines;
}

TEST(ServerAdmission, SilentConnectionsToTheMetricsListenerDoNotBlockScraping) {
  service svc;
  auto o = testing::loopbackOptions();
  o.metricsListen = "127.0.0.1";
  ASSERT_FALSE(svc.start(o));
  const auto port = metricsPort(svc);
  std::vector<serviceClient> silent;
  for (int a = 1; a <= 4; ++a) {
    for (int i = 0; i < 8; ++i) {
      silent.emplace_back("127.0.0.1", port, std::nullopt, ("127.0.1." + std::to_string(a)).c_str());
    }
  }
  std::this_thread::sleep_for(100ms);  // the listener takes them all in
  const auto began = steadyClock::now();
  const auto text = scrape(port);
  EXPECT_NE(text.find("kestrix_speedtest_connections_open"), std::string::npos);
  EXPECT_LT(steadyClock::now() - began, 1s * slowBuild);
  // A silent one is closed after a short wait, well before the idle time.
  serviceClient late("127.0.0.1", port, std::nullopt, "127.0.1.9");
  EXPECT_TRUE(late.closedByServer(2s + 2s * slowBuild));
}

TEST(ServerAdmission, UsersBehindOneAddressAllFinishTheirTests) {
  // Several upload tests at once from 127.0.0.1, as from behind one NAT, at
  // the service's defaults: none is cut, none is refused.
  const struct {
    int users, connections;
  } cases[] = {{3, 16}, {5, 8}};
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.users) + " users of " + std::to_string(c.connections) + " connections";
    SCOPED_TRACE(what);
    service svc;
    auto o = testing::loopbackOptions();
    o.metricsListen = "127.0.0.1";
    ASSERT_FALSE(svc.start(o));
    const std::vector<std::string> set{
        "KESTRIX_SPEEDTEST_URL=http://127.0.0.1:" + std::to_string(svc.port()),
        "KESTRIX_SPEEDTEST_CONNECTIONS=" + std::to_string(c.connections)};
    std::vector<testing::ran> runs(static_cast<std::size_t>(c.users));
    std::vector<std::thread> users;
    for (auto& r : runs) {
      users.emplace_back([&r, &set] {
        r = testing::run({.path = KST_CLIENT_BIN,
                          .argv = {KST_CLIENT_BIN, "up", "--json"},
                          .env = testing::environmentWith(set)},
                         90s);
      });
    }
    for (auto& u : users) u.join();
    for (const auto& r : runs) {
      // The clients' warm-up deadline is the program's own 6 s, which
      // sanitizer builds of client and service together may miss on a busy
      // machine; the service's counts below still show whether anyone was
      // cut or refused.
      if (testing::buildSlowdown > 1 && r.err == "Speed test failed: speed test connection timed out\n") {
        std::printf("a client's warm-up ran out (slow build)\n");
        continue;
      }
      EXPECT_EQ(r.how.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    const auto text = scrape(metricsPort(svc));
    for (const char* series : {R"(kestrix_speedtest_connections_evicted_total{reason="idle"})",
                               R"(kestrix_speedtest_connections_evicted_total{reason="silent"})",
                               R"(kestrix_speedtest_connections_refused_total{answer="503"})",
                               R"(kestrix_speedtest_connections_refused_total{answer="none"})"}) {
      EXPECT_EQ(seriesValue(text, series), 0) << series;
    }
    std::printf("%s: %d of %d tests passed\n", what.c_str(),
                static_cast<int>(std::count_if(runs.begin(), runs.end(),
                                               [](const testing::ran& r) { return r.how.code == 0; })),
                c.users);
  }
}

}  // namespace
}  // namespace kst::server
