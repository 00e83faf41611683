// Finding the service: address literals, the names of this machine, lookups
// that never answer, and racing the addresses of a host so that one that
// swallows its SYNs costs a quarter of a second, not the warm-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <net/if.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "http/dial.hpp"
#include "http/resolve.hpp"
#include "runtime/scope.hpp"
#include "runtime/scoped.hpp"
#include "support/client_rig.hpp"
#include "support/fake_service.hpp"
#include "support/loopback.hpp"
#include "support/waiting.hpp"

namespace kst::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint ep(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A lookup that answers `answer` and counts its calls.
struct scriptedLookup {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  lookupFunc of(std::vector<tcp::endpoint> answer) const {
    return [calls = calls, answer](const std::string&, const std::string&) {
      ++*calls;
      return lookupResult{{}, answer};
    };
  }
};

// A name server that never answers: its lookups block until the test lets
// them go, so no thread outlives the test by more than that.
struct silentLookup {
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<gate> g = std::make_shared<gate>();
  ~silentLookup() {
    std::lock_guard lock(g->mu);
    g->open = true;
    g->cv.notify_all();
  }
  lookupFunc func() const {
    return [g = g](const std::string&, const std::string&) {
      ++g->calls;
      std::unique_lock lock(g->mu);
      g->cv.wait_for(lock, 30s, [&] { return g->open; });
      return lookupResult{asio::error::host_not_found_try_again, {}};
    };
  }
};

TEST(InterleaveFamilies, AlternatesBeginningWithTheFirstFamily) {
  struct tc {
    const char* name;
    std::vector<tcp::endpoint> in, want;
  };
  const auto a4 = ep("127.0.0.1", 1), b4 = ep("127.0.0.2", 1), c4 = ep("127.0.0.3", 1);
  const auto a6 = ep("::1", 1), b6 = ep("::2", 1);
  const std::vector<tc> cases{
      {"empty", {}, {}},
      {"one family keeps its order", {b4, a4, c4}, {b4, a4, c4}},
      {"v6 first", {a6, b6, a4, b4}, {a6, a4, b6, b4}},
      {"v4 first", {a4, b4, c4, a6}, {a4, a6, b4, c4}},
      {"already alternating", {a6, a4, b6, b4}, {a6, a4, b6, b4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interleaveFamilies(c.in), c.want);
  }
}

TEST(LocalhostName, OnlyLocalhostAndNamesUnderIt) {
  for (const char* yes : {"localhost", "LocalHost", "localhost.", "a.localhost", "x.y.LOCALHOST."}) {
    EXPECT_TRUE(isLocalhostName(yes)) << yes;
  }
  for (const char* no : {"", "localhost.example", "mylocalhost", ".localhost", "local", "localhost..", "127.0.0.1"}) {
    EXPECT_FALSE(isLocalhostName(no)) << no;
  }
}

asio::awaitable<error> resolveInto(std::string host, lookupFunc lookup, std::shared_ptr<lookupResult> out) {
  *out = co_await resolve(co_await asio::this_coro::executor, std::move(host), "8080", std::move(lookup));
  co_return error{};
}

// Runs resolve on a strand of `rt` under `sc` and waits for it.
lookupResult resolveOn(runtime& rt, const scope& sc, std::string host, lookupFunc lookup) {
  auto out = std::make_shared<lookupResult>(asio::error::operation_aborted, std::vector<tcp::endpoint>{});
  std::promise<void> done;
  asio::co_spawn(asio::make_strand(rt.executor()), underScope(sc, resolveInto(std::move(host), std::move(lookup), out)),
                 [&](std::exception_ptr, error) { done.set_value(); });
  done.get_future().wait();
  return *out;
}

TEST(Resolve, LiteralsAndLocalhostNamesNeverReachTheLookup) {
  runtime rt(1);
  scriptedLookup lookup;
  const auto loopbacks = std::vector{ep("::1", 8080), ep("127.0.0.1", 8080)};
  struct tc {
    const char* host;
    std::vector<tcp::endpoint> want;
  };
  for (const auto& c : std::vector<tc>{{"127.0.0.1", {ep("127.0.0.1", 8080)}},
                                       {"::1", {ep("::1", 8080)}},
                                       {"localhost", loopbacks},
                                       {"speedtest.localhost", loopbacks},
                                       {"LOCALHOST.", loopbacks}}) {
    const auto [ec, endpoints] = resolveOn(rt, scope::background(), c.host, lookup.of({ep("127.0.0.9", 1)}));
    EXPECT_FALSE(ec) << c.host;
    EXPECT_EQ(endpoints, c.want) << c.host;
  }
  // A link-local address with its zone: the interface's index is the scope.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(lo);
  for (const std::string& zone : std::vector<std::string>{"lo", std::to_string(lo)}) {
    const auto [ec, endpoints] = resolveOn(rt, scope::background(), "fe80::1%" + zone, lookup.of({}));
    EXPECT_FALSE(ec) << zone;
    EXPECT_EQ(endpoints, std::vector{tcp::endpoint(scoped, 8080)}) << zone;
  }
  for (const char* unknown : {"fe80::1%kst-none0", "fe80::1%4000000000"}) {
    const auto [ec, endpoints] = resolveOn(rt, scope::background(), unknown, lookup.of({}));
    EXPECT_EQ(ec, asio::error::no_such_device) << unknown << ": " << ec.message();
    EXPECT_TRUE(endpoints.empty());
  }
  EXPECT_EQ(*lookup.calls, 0);
  const auto [ec, endpoints] = resolveOn(rt, scope::background(), "service.test", lookup.of({ep("127.0.0.9", 1)}));
  EXPECT_FALSE(ec);
  EXPECT_EQ(endpoints, std::vector{ep("127.0.0.9", 1)});
  EXPECT_EQ(*lookup.calls, 1);
}

// A lookup that never answers holds neither the wait beyond its scope nor the
// runtime: ending the runtime does not wait for the lookup's thread.
TEST(Resolve, ASilentLookupEndsWithItsScopeAndHoldsNothing) {
  silentLookup silent;
  const auto began = clock::now();
  {
    runtime rt(2);
    ownedScope sc = scope::background().withDeadline(clock::now() + 200ms, rt.executor());
    const auto [ec, endpoints] = resolveOn(rt, sc, "silent.test", silent.func());
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    EXPECT_TRUE(endpoints.empty());
    rt.finish(10s);
  }
  EXPECT_LT(clock::now() - began, scaled(2s));
  // The abandoned lookup's thread runs on by itself, and may not have made
  // its call yet on a busy machine.
  EXPECT_TRUE(pollUntil([&] { return silent.g->calls == 1; }, 10s)) << silent.g->calls;
}

// The client's view: an address that drops every SYN ahead of one that works.
TEST(DualStackDial, AnAddressThatSwallowsSynsCostsOneAttemptDelay) {
  fakeService svc;
  blackhole hole;
  refusedPort refused;
  const auto good = ep("127.0.0.1", portOf(svc.url()));
  struct tc {
    const char* name;
    std::vector<tcp::endpoint> answer;
    duration atLeast, below;
  };
  const std::vector<tc> cases{
      {"black hole first: the next attempt after 250 ms", {ep("127.0.0.1", hole.port()), good}, 240ms, 2s},
      // "At once" is pinned below, against a long attempt delay; here a
      // slow build on a busy machine may take longer than 250 ms.
      {"refused first: the next attempt at once", {ep("127.0.0.1", refused.port()), good}, 0ms, scaled(2s)},
      {"working address first", {good, ep("127.0.0.1", hole.port())}, 0ms, scaled(2s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<hookLog>();
    auto settings = settingsFor(log);
    settings.lookup = scriptedLookup{}.of(c.answer);
    clientRig rig(std::move(settings));
    const auto began = clock::now();
    const auto got = rig.fetch({.url = "http://service.test:" + std::to_string(good.port()) + "/latency"});
    const auto took = clock::now() - began;
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.head.status, 204u);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    // The attempt that lost, still waiting on its SYN, was closed.
    EXPECT_TRUE(pollUntil([&] { return hole.waiting() == 0; }, 2s)) << hole.waiting();
    // Only the winner is dialled as far as the tracker knows.
    EXPECT_EQ(log->dials, 1);
    EXPECT_EQ(log->peerPorts(), std::vector<int>{good.port()});
    rig.destroyClient();
    EXPECT_EQ(log->closings, 1);
    EXPECT_EQ(log->faults, 0);
  }
}

TEST(DualStackDial, EveryAddressFailingGivesTheLastError) {
  refusedPort a, b;
  auto log = std::make_shared<hookLog>();
  auto settings = settingsFor(log);
  settings.lookup = scriptedLookup{}.of({ep("127.0.0.1", a.port()), ep("127.0.0.1", b.port())});
  clientRig rig(std::move(settings));
  const auto got = rig.fetch({.url = "http://service.test:80/latency"});
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.message().find("dial service.test:80: connection refused"), std::string::npos) << got.err.message();
  EXPECT_EQ(log->dials, 0);
}

// A dial cancelled while its attempts wait on black holes ends at once and
// leaves no attempt behind.
TEST(DualStackDial, ACancelledDialEndsEveryAttempt) {
  blackhole h1, h2;
  auto log = std::make_shared<hookLog>();
  auto settings = settingsFor(log);
  settings.lookup = scriptedLookup{}.of({ep("127.0.0.1", h1.port()), ep("127.0.0.1", h2.port())});
  clientRig rig(std::move(settings));
  runtime timers(1);
  ownedScope sc = scope::background().withDeadline(clock::now() + 400ms, timers.executor());
  const auto began = clock::now();
  const auto got = clientRig::wait(rig.start({.url = "http://service.test:80/latency"}, sc));
  EXPECT_TRUE(got.err);
  EXPECT_LT(clock::now() - began, scaled(1500ms));
  EXPECT_EQ(log->dials, 0);
  // Both attempts were closed, not left waiting on their SYNs.
  EXPECT_TRUE(pollUntil([&] { return h1.waiting() + h2.waiting() == 0; }, 2s)) << h1.waiting() << " " << h2.waiting();
}

asio::awaitable<bool> connectThenAskThrowing(tcp::endpoint peer) {
  tcp::socket sock(co_await asio::this_coro::executor);
  std::vector<tcp::endpoint> peers(1, peer);
  co_await connectFirst(sock, std::move(peers));
  co_return co_await asio::this_coro::throw_if_cancelled();
}

asio::awaitable<boost::system::error_code> connectWith(std::vector<tcp::endpoint> peers, duration delay) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_return co_await connectFirst(sock, std::move(peers), delay);
}

// An address that refuses, ahead of one that works, starts the next attempt
// at once, not after the attempt delay: with a delay of 30 s the dial still
// ends within a bound on work.
TEST(DualStackDial, ARefusalStartsTheNextAttemptAtOnce) {
  fakeService svc;
  refusedPort refused;
  runtime rt(1);
  std::promise<boost::system::error_code> done;
  asio::co_spawn(asio::make_strand(rt.executor()),
                 connectWith({ep("127.0.0.1", refused.port()), ep("127.0.0.1", portOf(svc.url()))}, 30s),
                 [&](std::exception_ptr, boost::system::error_code ec) { done.set_value(ec); });
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(scaled(5s)), std::future_status::ready) << "the next attempt waited for the delay";
  EXPECT_FALSE(ended.get());
}

// The race turns throwing on cancellation off for itself; the coroutine that
// dialled must get it back, or a cancellation that falls between two of its
// later operations would go unnoticed and leave it waiting for ever.
TEST(DualStackDial, LeavesTheCallersCancellationBehaviourAsItWas) {
  fakeService svc;
  runtime rt(1);
  std::promise<bool> throwing;
  asio::co_spawn(asio::make_strand(rt.executor()), connectThenAskThrowing(ep("127.0.0.1", portOf(svc.url()))),
                 [&](std::exception_ptr, bool t) { throwing.set_value(t); });
  EXPECT_TRUE(throwing.get_future().get());
}

TEST(Localhost, AServiceOnLoopbackIsReachedByTheNameLocalhost) {
  fakeService svc;
  auto log = std::make_shared<hookLog>();
  auto settings = settingsFor(log);
  scriptedLookup lookup;
  settings.lookup = lookup.of({});
  clientRig rig(std::move(settings));
  for (const char* host : {"localhost", "speedtest.localhost"}) {
    const auto got = rig.fetch({.url = "http://" + std::string(host) + ":" + std::to_string(portOf(svc.url())) + "/latency"});
    ASSERT_FALSE(got.err) << host << ": " << got.err.message();
    EXPECT_EQ(got.head.status, 204u) << host;
  }
  EXPECT_EQ(*lookup.calls, 0);
}

}  // namespace
}  // namespace kst::testing
