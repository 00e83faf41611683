// The service's limits as an exposed endpoint needs them: per-address and
// total connection caps with eviction of idle connections and a 503 when
// full, the first-request time limit, the minimum transfer rate, abortive
// closes that leave nothing queued in the kernel, and the descriptor limit.
// Clients come from distinct loopback addresses (all of 127.0.0.0/8 is
// loopback on Linux) so that one can flood while another is served.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "options.hpp"
#include "service.hpp"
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
using testing::headRequest;
using testing::loopbackOptions;
using testing::serviceClient;
using testing::pollUntil;
using testing::unreadByPeer;

constexpr const char* flooder = "127.0.0.2";
constexpr const char* legitimate = "127.0.0.3";

// A connection to the service on 127.0.0.1 from `source`.
serviceClient connectFrom(const char* source, unsigned short port) {
  return serviceClient("127.0.0.1", port, std::nullopt, source);
}

// The status of an HTTP/1.1 response, 0 when none came.
int statusOf(const std::optional<testing::httpReply>& reply) {
  return reply && reply->head.starts_with("HTTP/1.1 ") ? reply->status : 0;
}

// The head of a response for a failure message.
std::string headOf(const std::optional<testing::httpReply>& reply) {
  return reply ? reply->head : "(no response)";
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  void start(const options& o) {
    const auto failure = svc_.start(o);
    ASSERT_FALSE(failure) << failure.message;
  }
  serviceClient from(const char* address) {
    auto c = connectFrom(address, svc_.port());
    EXPECT_TRUE(c.connected()) << address;
    return c;
  }
  // Waits, within a generous bound, for the open-connection count.
  bool openConnectionsBecome(std::size_t n) {
    return pollUntil([&] { return svc_.openConnections() == n; }, testing::scaled(10s));
  }
  // A connection from `address` that has been served once and now waits,
  // kept alive, for its next request.
  serviceClient idleFrom(const char* address) {
    auto c = from(address);
    EXPECT_TRUE(c.send(getRequest("/latency")));
    EXPECT_EQ(statusOf(c.read(5s)), 204);
    // The service marks it idle just after its answer went out.
    std::this_thread::sleep_for(200ms);
    return c;
  }
  // A connection from `address` in the middle of an upload, whose body has
  // yet to come: in an exchange, it never makes room.
  serviceClient busyFrom(const char* address) {
    auto c = from(address);
    EXPECT_TRUE(c.send(uploadHeader));
    // Its 100 Continue says the service has the header.
    EXPECT_EQ(c.readAnswerToHead(5s).value_or(testing::httpReply{}).status, 100);
    return c;
  }
  static constexpr std::string_view uploadHeader =
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";

  service svc_;
};

// ---------------------------------------------------------------------------
// Connection caps

TEST_F(ServerLimitsTest, OneAddressFloodingLeavesOthersServedAtOnce) {
  options o = loopbackOptions();
  o.maxConnections = 64;
  o.maxPerAddress = 8;
  start(o);
  // The flooder holds its cap with connections that never finish a request,
  // then keeps opening more and asking on them: each takes the place of one
  // of its own silent ones while there are any, then gets a 503.
  std::vector<serviceClient> flood;
  for (int i = 0; i < 8; ++i) flood.push_back(from(flooder));
  ASSERT_TRUE(openConnectionsBecome(8));
  int told503 = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = from(flooder);
    c.send(getRequest("/latency"));
    flood.push_back(std::move(c));
  }
  for (std::size_t i = 8; i < flood.size(); ++i) {
    const auto reply = flood[i].read(1s);
    if (!reply) continue;  // past the few told, a plain close
    if (statusOf(reply) == 204) continue;
    EXPECT_EQ(statusOf(reply), 503) << reply->head;
    EXPECT_NE(reply->head.find("Retry-After: 5\r\n"), std::string::npos) << reply->head;
    ++told503;
  }
  EXPECT_GE(told503, 1);
  EXPECT_EQ(svc_.openConnections(), 8u);

  for (int round = 0; round < 3; ++round) {
    const auto began = steadyClock::now();
    auto c = from(legitimate);
    ASSERT_TRUE(c.send(getRequest("/down?bytes=1000")));
    const auto reply = c.read(1s);
    const auto took = steadyClock::now() - began;
    EXPECT_EQ(statusOf(reply), 200) << headOf(reply);
    EXPECT_LT(took, 1s);
    std::printf("legitimate client answered in %.2f ms while one address floods\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
}

TEST_F(ServerLimitsTest, WhenFullANewcomerGets503WithRetryAfter) {
  options o = loopbackOptions();
  o.maxConnections = 16;  // and two 503 slots
  o.retryAfter = 7s;
  start(o);
  std::vector<serviceClient> busy;
  for (int i = 0; i < 16; ++i) busy.push_back(busyFrom(flooder));
  ASSERT_TRUE(openConnectionsBecome(16));
  std::vector<serviceClient> refused;
  for (const std::string method : {"GET", "HEAD"}) {
    auto& c = refused.emplace_back(from("127.0.0.4"));
    const bool head = method == "HEAD";
    ASSERT_TRUE(c.send(head ? headRequest("/latency") : getRequest("/latency")));
    const auto reply = head ? c.readAnswerToHead(5s) : c.read(5s);
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(statusOf(reply), 503) << reply->head;
    EXPECT_NE(reply->head.find("Retry-After: 7\r\n"), std::string::npos) << reply->head;
    EXPECT_NE(reply->head.find("Connection: close\r\n"), std::string::npos) << reply->head;
    EXPECT_TRUE(c.closedByServer(5s)) << method;  // a HEAD's 503 has no body either
  }
  EXPECT_EQ(svc_.openConnections(), 16u);
}

TEST_F(ServerLimitsTest, WhenFullAWaitingConnectionOfTheLargestClientMakesRoom) {
  // With no grace, a kept connection is idle as soon as it has answered.
  options o = loopbackOptions();
  o.maxConnections = 4;
  o.idleGrace = 0ms;
  start(o);
  auto busy = busyFrom(flooder);
  auto idle = idleFrom(flooder);
  auto silent = from(flooder);
  auto other = idleFrom("127.0.0.4");  // a client holding fewer
  std::this_thread::sleep_for(100ms);
  // The flooder holds the most: its waiting connection that waited longest
  // makes room, the idle one (served before the silent one arrived).
  auto newcomer = from(legitimate);
  ASSERT_TRUE(newcomer.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(newcomer.read(5s)), 204);
  EXPECT_TRUE(idle.closedByServer(5s));
  // The next newcomer: still the flooder's, now its silent one.
  auto second = from("127.0.0.5");
  ASSERT_TRUE(second.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(second.read(5s)), 204);
  EXPECT_TRUE(silent.closedByServer(5s));
  // The upload under way was never the one to go, nor the smaller client's.
  ASSERT_TRUE(busy.send(std::string(1000000, 'x')));
  EXPECT_EQ(statusOf(busy.read(5s)), 200);
  ASSERT_TRUE(other.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(other.read(5s)), 204);
}

TEST_F(ServerLimitsTest, AConnectionBetweenTheRequestsOfATestKeepsItsPlace) {
  // At the default grace a connection that has just answered is in a test:
  // a newcomer finds no room rather than cutting it.
  options o = loopbackOptions();
  o.maxConnections = 2;
  start(o);
  auto first = idleFrom(flooder);
  auto second = idleFrom(flooder);
  auto newcomer = from(legitimate);
  ASSERT_TRUE(newcomer.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(newcomer.read(5s)), 503);
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->send(getRequest("/latency")));
    EXPECT_EQ(statusOf(c->read(5s)), 204);
  }
}

TEST_F(ServerLimitsTest, AnAddressAtItsCapMakesRoomFromItsOwnIdleConnections) {
  options o = loopbackOptions();
  o.maxPerAddress = 2;
  o.idleGrace = 0ms;
  start(o);
  auto other = idleFrom(legitimate);
  auto older = idleFrom(flooder);
  auto newer = idleFrom(flooder);
  auto third = idleFrom(flooder);
  EXPECT_TRUE(older.closedByServer(5s));
  for (auto* c : {&newer, &third, &other}) {
    ASSERT_TRUE(c->send(getRequest("/latency")));
    EXPECT_EQ(statusOf(c->read(5s)), 204);
  }
  // Two connections that are busy hold the cap: a third gets a 503.
  auto busyA = busyFrom("127.0.0.5");
  auto busyB = busyFrom("127.0.0.5");
  ASSERT_TRUE(openConnectionsBecome(5));
  auto refused = from("127.0.0.5");
  ASSERT_TRUE(refused.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(refused.read(5s)), 503);
}

// ---------------------------------------------------------------------------
// Time and rate limits

TEST_F(ServerLimitsTest, TheFirstRequestHasAShorterLimitThanKeptConnections) {
  options o = loopbackOptions();
  o.requestTimeout = 300ms;
  o.idleTimeout = 30s;
  start(o);
  auto silent = from(legitimate);
  auto halfHeader = from(legitimate);
  ASSERT_TRUE(halfHeader.send("GET /latency HTTP/1.1\r\n"));
  auto kept = idleFrom(legitimate);
  const auto began = steadyClock::now();
  EXPECT_TRUE(silent.closedByServer(3s));
  EXPECT_TRUE(halfHeader.closedByServer(3s));
  EXPECT_LT(steadyClock::now() - began, 2s);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(kept.send(getRequest("/latency")));
  EXPECT_EQ(statusOf(kept.read(5s)), 204);
}

TEST_F(ServerLimitsTest, TransfersBelowTheMinimumRateAreCut) {
  options o = loopbackOptions();
  o.idleTimeout = 30s;
  o.minRate = 1000;
  o.rateWindow = 300ms;
  start(o);

  // A body at ten bytes a second, one at a time: progress, but too slow.
  auto trickle = from(legitimate);
  ASSERT_TRUE(trickle.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  const auto began = steadyClock::now();
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    cut = !trickle.send("x");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut || trickle.closedByServer(1s));
  EXPECT_LT(steadyClock::now() - began, 3s);

  // A download nobody reads stops moving once the socket buffers are full.
  auto unread = from(legitimate);
  ASSERT_TRUE(unread.send(getRequest("/down?bytes=1073741824")));
  ASSERT_TRUE(openConnectionsBecome(1));
  const auto unreadSince = steadyClock::now();
  ASSERT_TRUE(openConnectionsBecome(0));
  EXPECT_LT(steadyClock::now() - unreadSince, 3s);

  // A brisk upload is well above the floor.
  auto brisk = from(legitimate);
  ASSERT_TRUE(brisk.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(60ms);  // 600 ms in all, two rate windows
    ASSERT_TRUE(brisk.send(std::string(500, 'x')));
  }
  EXPECT_EQ(statusOf(brisk.read(5s)), 200);
}

TEST_F(ServerLimitsTest, AClosingConnectionLingersBrieflyWhateverTheIdleTime) {
  options o = loopbackOptions();
  o.idleTimeout = 30s;
  start(o);
  // The client reads its last answer but never closes its end.
  auto lingering = from(legitimate);
  ASSERT_TRUE(lingering.send(getRequest("/latency", "Connection: close\r\n")));
  EXPECT_EQ(statusOf(lingering.read(5s)), 204);
  const auto answered = steadyClock::now();
  ASSERT_TRUE(openConnectionsBecome(0));
  EXPECT_LT(steadyClock::now() - answered, 6s);
}

// Server-side TCP sockets of `port` as the kernel lists them: how many are
// not listening, how many wait in FIN-WAIT-1, and their send queues.
struct kernelSockets {
  std::size_t open = 0, finWait1 = 0, sending = 0;
  std::uint64_t queued = 0;
};

kernelSockets socketsOf(unsigned short port) {
  constexpr int finWait1 = 4, listening = 10;  // the kernel's numbers for those states
  kernelSockets out;
  for (const auto& s : testing::listedSockets()) {
    if (s.localPort != port || s.state == listening) continue;
    ++out.open;
    if (s.state == finWait1) ++out.finWait1;
    if (s.unsent > 0) ++out.sending;
    out.queued += s.unsent;
  }
  return out;
}

TEST_F(ServerLimitsTest, TimedOutAndStoppedDownloadsLeaveNothingQueued) {
  options o = loopbackOptions();
  o.idleTimeout = 300ms;
  o.minRate = 0;  // the idle time alone ends them
  start(o);
  const auto port = svc_.port();
  std::vector<serviceClient> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(from(legitimate));
    ASSERT_TRUE(readers.back().send(getRequest("/down?bytes=1073741824")));
  }
  // Each download has begun (or its connection ended) once its reader has
  // something to read. They need not all be open at once: on a slow machine
  // the first may reach its idle time before the last is admitted.
  for (auto& r : readers) {
    pollfd p{r.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(testing::scaled(10s) / 1ms)), 1);
  }
  ASSERT_TRUE(openConnectionsBecome(0));
  const auto timedOut = socketsOf(port);
  std::printf("after the idle time: %zu sockets, %zu in FIN-WAIT-1, %llu bytes queued\n",
              timedOut.open, timedOut.finWait1, static_cast<unsigned long long>(timedOut.queued));
  EXPECT_EQ(timedOut.finWait1, 0u);
  EXPECT_EQ(timedOut.queued, 0u);

  readers.clear();
  options lasting = loopbackOptions();
  lasting.idleTimeout = 30s;
  service other;
  ASSERT_FALSE(other.start(lasting));
  for (int i = 0; i < 20; ++i) {
    readers.push_back(connectFrom(legitimate, other.port()));
    ASSERT_TRUE(readers.back().send(getRequest("/down?bytes=1073741824")));
  }
  // Every download stalls with bytes in the service's send queue.
  ASSERT_TRUE(pollUntil([&] { return socketsOf(other.port()).sending == 20; }, testing::scaled(10s)));
  ASSERT_EQ(other.openConnections(), 20u);
  other.stop();
  const auto stopped = socketsOf(other.port());
  std::printf("after stop: %zu sockets, %zu in FIN-WAIT-1, %llu bytes queued\n", stopped.open,
              stopped.finWait1, static_cast<unsigned long long>(stopped.queued));
  EXPECT_EQ(stopped.finWait1, 0u);
  EXPECT_EQ(stopped.queued, 0u);
}

// ---------------------------------------------------------------------------
// Options

TEST(ServerLimitOptions, DefaultsValuesAndWrongValues) {
  const auto parse = [](std::vector<std::string_view> args) { return parseOptions(args); };
  const auto defaults = parse({});
  EXPECT_EQ(defaults.opts.maxPerAddress, 64u);
  EXPECT_LT(defaults.opts.maxPerAddress, defaults.opts.maxConnections);
  EXPECT_EQ(defaults.opts.requestTimeout, 10s);
  EXPECT_LT(defaults.opts.requestTimeout, defaults.opts.idleTimeout);
  EXPECT_EQ(defaults.opts.minRate, 4096u);
  EXPECT_EQ(defaults.opts.retryAfter, 5s);

  const auto set = parse({"--max-per-address", "4", "--request-timeout=3", "--min-rate", "0",
                          "--retry-after", "9"});
  ASSERT_EQ(set.error, "");
  EXPECT_EQ(set.opts.maxPerAddress, 4u);
  EXPECT_EQ(set.opts.requestTimeout, 3s);
  EXPECT_EQ(set.opts.minRate, 0u);
  EXPECT_EQ(set.opts.retryAfter, 9s);

  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--max-per-address", "0"}, {"--request-timeout", "0"}, {"--min-rate", "-1"},
           {"--retry-after", "0"}, {"--retry-after", "1.5"}}) {
    EXPECT_NE(parse(args).error, "") << args[0] << ' ' << args[1];
  }
  EXPECT_TRUE(parse({"--version"}).version);

  const std::string text = usage();
  for (const char* option : {"--max-per-address", "--request-timeout", "--min-rate",
                             "--retry-after", "--version"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

// ---------------------------------------------------------------------------
// Descriptors

TEST(ServerDescriptors, ConnectionsFitUnderTheLimit) {
  const struct {
    std::size_t wanted, available, want;
    bool warned, failed;
  } cases[] = {
      {256, 20000, 256, false, false},
      {256, 256 + 32 + reservedDescriptors, 256, false, false},
      {256, 256 + 32 + reservedDescriptors - 1, 251, true, false},
      {5000, 256, 168, true, false},
      {5000, reservedDescriptors + 2, 1, true, false},
      {5000, reservedDescriptors + 1, 0, false, true},
  };
  for (const auto& c : cases) {
    const auto fit = fitConnections(c.wanted, c.available);
    EXPECT_EQ(fit.warning.empty(), !c.warned) << c.wanted << " in " << c.available;
    EXPECT_EQ(fit.error.empty(), !c.failed) << c.wanted << " in " << c.available;
    if (c.failed) continue;
    EXPECT_LE(fit.maxConnections, c.wanted);
    EXPECT_LE(fit.maxConnections + refusalSlots(fit.maxConnections) + reservedDescriptors,
              c.available);
    EXPECT_EQ(fit.maxConnections, c.want) << c.wanted << " in " << c.available;
  }
}

// The executable under descriptor limits of its own, with both output
// streams on pipes.
struct started {
  testing::childProcess child;
  testing::pipeEnds out, err;
};

started spawnLimited(rlim_t soft, rlim_t hard, const std::vector<std::string>& args) {
  started s{{}, testing::makePipe(), testing::makePipe()};
  std::vector<std::string> argv{KST_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const rlimit limit{soft, hard};
  s.child = testing::launch({.path = KST_SERVER_BIN,
                             .argv = argv,
                             .env = testing::environmentWith({}),
                             .stdoutFd = s.out.write.get(),
                             .stderrFd = s.err.write.get(),
                             // Between fork and exec: async-signal-safe only.
                             .beforeExec = [limit] { ::setrlimit(RLIMIT_NOFILE, &limit); }});
  s.out.write.reset();
  s.err.write.reset();
  return s;
}

// One line from a pipe, waiting at most 10 s.
std::string lineFrom(const testing::pipeEnds& p) {
  return testing::readLine(p.read.get(), std::chrono::seconds(10)).value_or("");
}

std::string openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return {};
}

int stopAndWait(started& s) {
  s.child.signal(SIGTERM);
  return s.child.wait().code;
}

TEST(ServerDescriptors, TheProgramRaisesItsLimitOrServesWhatFits) {
  {
    // Soft 128 under hard 1024: raised, and 256 connections fit.
    auto s = spawnLimited(128, 1024, {"--port", "0", "--max-connections", "256"});
    ASSERT_TRUE(s.child.running());
    EXPECT_TRUE(lineFrom(s.out).starts_with("listening on ")) << lineFrom(s.err);
    EXPECT_EQ(openFilesLimit(s.child.pid()), "1024 1024");
    EXPECT_EQ(stopAndWait(s), 0);
  }
  {
    // Hard 256: it says how many it serves instead, and serves.
    auto s = spawnLimited(256, 256, {"--port", "0", "--max-connections", "5000"});
    ASSERT_TRUE(s.child.running());
    const std::string warning = lineFrom(s.err);
    EXPECT_NE(warning.find("serving at most 168 connections instead of 5000"), std::string::npos)
        << warning;
    EXPECT_TRUE(lineFrom(s.out).starts_with("listening on "));
    EXPECT_EQ(stopAndWait(s), 0);
  }
  {
    // Too few for anything: it will not start.
    auto s = spawnLimited(40, 40, {"--port", "0"});
    ASSERT_TRUE(s.child.running());
    EXPECT_NE(lineFrom(s.err).find("too few"), std::string::npos);
    EXPECT_EQ(s.child.wait().code, 1);
  }
}

}  // namespace
}  // namespace kst::server
