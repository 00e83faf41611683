// The runtime layer's guarantees: scopes reach what derives from them and the
// I/O in flight, deadlines fire, queues drain before they end, nothing is lost.
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/asio_error.hpp"
#include "runtime/event.hpp"
#include "runtime/exception_error.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scope.hpp"
#include "runtime/scoped.hpp"
#include "runtime/timer.hpp"
#include "support/env_guard.hpp"
#include "support/loopback.hpp"
#include "support/waiting.hpp"

namespace kst {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::envGuard;

// What `f` returns when run on `ex`, waited for.
template <class Executor, class F>
auto ranOn(const Executor& ex, F f) {
  std::promise<decltype(f())> out;
  asio::post(ex, [&] { out.set_value(f()); });
  return out.get_future().get();
}

TEST(Error, IdentityNotText) {
  const error a("boom");
  const error b("boom");
  const error wrapped("context", a);
  EXPECT_TRUE(a.is(a));
  EXPECT_FALSE(b.is(a));
  EXPECT_TRUE(wrapped.is(a));
  EXPECT_FALSE(a.is(wrapped));
  EXPECT_EQ(wrapped.message(), "context: boom");
  EXPECT_EQ(error("", a).message(), "boom");
  // An error of a kind prints its own text and is still of that kind.
  const error detailed = error::ofKind(a, "boom at 3s");
  EXPECT_TRUE(detailed.is(a));
  EXPECT_FALSE(detailed.is(b));
  EXPECT_EQ(detailed.message(), "boom at 3s");
  EXPECT_TRUE(error("context", detailed).is(a));
  EXPECT_EQ(error("context", detailed).message(), "context: boom at 3s");
  EXPECT_FALSE(error{});
  EXPECT_TRUE(error{}.is(error{}));
}

// Successive executors take turns over the threads, so tasks spread; and a
// runtime that ends with tasks still waiting destroys them safely even when
// a task on one thread owns I/O objects of another (ASan checks the order).
TEST(Runtime, SpreadsTasksAndDropsUnfinishedOnesAcrossThreads) {
  auto threadOf = [](const asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  };
  std::atomic<int> started{0};
  {
    runtime rt(2);
    const auto a = rt.executor();
    const auto b = rt.executor();
    EXPECT_NE(threadOf(a), threadOf(b));
    EXPECT_EQ(threadOf(rt.executor()), threadOf(a));  // the third goes to the first again
    // Each task waits on a timer of its own thread and holds a socket and a
    // timer of the other's.
    auto holdAcross = [&](asio::any_io_executor own, asio::any_io_executor other) -> asio::awaitable<void> {
      tcp::socket foreign(other);
      foreign.open(tcp::v4());
      asio::steady_timer foreignTimer(other, 1h);
      foreignTimer.async_wait([](boost::system::error_code) {});
      asio::steady_timer wait(own, 1h);
      ++started;
      co_await wait.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(a, holdAcross(a, b), asio::detached);
    asio::co_spawn(b, holdAcross(b, a), asio::detached);
    for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(started.load(), 2);
  }
}

TEST(Seconds, SplitsWholeAndFraction) {
  EXPECT_EQ(seconds(duration(5'000'000'000)), 5.0);
  EXPECT_EQ(seconds(duration(1'500'000'000)), 1.5);
  EXPECT_EQ(seconds(duration(-1'500'000'000)), -1.5);
  EXPECT_EQ(seconds(duration(0)), 0.0);
  EXPECT_EQ(seconds(duration(9'223'372'036'854'775'807)), 9223372036.0 + 0.854775807);
}

TEST(Scope, CancelReachesDerivedScopesAndHooksOnce) {
  runtime rt(2);
  auto parent = scope::background().child();
  auto childScope = parent.child();
  auto grandchild = childScope.withDeadline(clock::now() + 1h, rt.executor());
  std::atomic<int> calls{0};
  auto hook = grandchild.onEnd([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(grandchild.err());
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(grandchild.err().is(errCanceled));
  EXPECT_TRUE(childScope.err().is(errCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A hook registered after the end runs at once.
  auto late = grandchild.onEnd([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Scope, DeadlineEndsScopeAndChildrenButNotParent) {
  runtime rt(2);
  auto parent = scope::background().child();
  auto timed = parent.withDeadline(clock::now() + 20ms, rt.executor());
  auto below = timed.child();
  std::promise<void> ended;
  auto hook = below.onEnd([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timed.err().is(errDeadlineExceeded));
  EXPECT_TRUE(below.err().is(errDeadlineExceeded));
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(below.deadline());
}

TEST(Scope, PastDeadlineEndsAtOnceAndReleaseCancels) {
  runtime rt(1);
  auto past = scope::background().withDeadline(clock::now() - 1s, rt.executor());
  EXPECT_TRUE(past.err().is(errDeadlineExceeded));
  scope kept = scope::background();
  {
    auto owned = scope::background().child();
    kept = owned;
  }
  EXPECT_TRUE(kept.err().is(errCanceled));
  EXPECT_FALSE(scope::background().done());
}

// A read that would wait forever ends promptly with the scope's error when the
// scope is cancelled from a thread outside the runtime.
TEST(UnderScope, AbortsInFlightReadFromAnotherThread) {
  runtime rt(2);
  auto pair = testing::loopbackPair();  // the server's end stays open and silent
  auto strand = asio::make_strand(rt.executor());
  tcp::socket client(strand, tcp::v4(), pair.client.release());

  auto sc = scope::background().child();
  std::promise<std::pair<error, duration>> done;
  std::atomic<bool> reading{false};
  timePoint cancelledAt{};
  auto read = [](tcp::socket& s, std::atomic<bool>& flag) -> asio::awaitable<error> {
    char byte = 0;
    flag = true;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ioError("read", ec);
  };
  asio::co_spawn(strand, underScope(sc, read(client, reading)), [&](std::exception_ptr, error e) {
    done.set_value({e, clock::now() - cancelledAt});
  });
  // The flag is set on the strand just before the read begins, so a handler
  // on the strand that sees it runs while the read waits.
  ASSERT_TRUE(testing::pollUntil([&] { return ranOn(strand, [&] { return reading.load(); }); }, 10s));
  cancelledAt = clock::now();
  sc.cancel();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [e, took] = f.get();
  EXPECT_TRUE(e.is(errCanceled)) << e.message();
  EXPECT_LT(took, testing::scaled(1s));  // generous: promptness is measured in bench/, not here
}

TEST(UnderScope, EndedScopeStartsNothingAndSuccessStays) {
  runtime rt(1);
  auto strand = asio::make_strand(rt.executor());
  std::atomic<int> ran{0};
  auto op = [](std::atomic<int>& counter) -> asio::awaitable<error> {
    ++counter;
    co_return error{};
  };
  auto sc = scope::background().child();
  std::promise<error> first;
  asio::co_spawn(strand, underScope(sc, op(ran)), [&](std::exception_ptr, error e) { first.set_value(e); });
  EXPECT_FALSE(first.get_future().get());
  sc.cancel();
  std::promise<error> second;
  asio::co_spawn(strand, underScope(sc, op(ran)), [&](std::exception_ptr, error e) { second.set_value(e); });
  EXPECT_TRUE(second.get_future().get().is(errCanceled));
  EXPECT_EQ(ran.load(), 1);
}

// Nothing a task throws leaves the client's coroutines or threads: under a
// scope it comes back as an error; a plain handler that throws is caught by
// its thread, which runs on, and the runtime keeps the failure.
TEST(UnderScope, AnExceptionComesBackAsAnError) {
  runtime rt(1);
  auto strand = asio::make_strand(rt.executor());
  auto op = []() -> asio::awaitable<error> {
    throw std::runtime_error("epoll: Too many open files");
    co_return error{};
  };
  std::promise<std::pair<bool, error>> got;
  asio::co_spawn(strand, underScope(scope::background(), op()),
                 [&](std::exception_ptr ep, error e) { got.set_value({ep != nullptr, e}); });
  const auto [threw, e] = got.get_future().get();
  EXPECT_FALSE(threw);
  EXPECT_TRUE(e.is(errUnexpected)) << e.message();
  EXPECT_EQ(e.message(), "unexpected failure: epoll: Too many open files");
}

TEST(Runtime, AThrowingHandlerEndsOnlyItself) {
  runtime rt(1);
  EXPECT_FALSE(rt.failure());
  asio::post(rt.executor(), [] { throw std::runtime_error("a bug"); });
  std::promise<void> after;
  asio::post(rt.executor(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rt.failure().is(errUnexpected));
  EXPECT_EQ(rt.failure().message(), "unexpected failure: a bug");
}

TEST(Queue, ClosedQueueDrainsThenEnds) {
  runtime rt(1);
  queue<int> q(rt.executor(), 3);
  EXPECT_TRUE(q.trySend(1));
  EXPECT_TRUE(q.trySend(2));
  EXPECT_TRUE(q.trySend(3));
  EXPECT_FALSE(q.trySend(4));  // full: refused, never waits
  q.close();
  EXPECT_FALSE(q.trySend(5));
  std::promise<std::vector<int>> got;
  auto drain = [](queue<int>& from) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await from.receive()) out.push_back(*v);
    co_return out;
  };
  asio::co_spawn(asio::make_strand(rt.executor()), drain(q),
                 [&](std::exception_ptr, std::vector<int> v) { got.set_value(std::move(v)); });
  EXPECT_EQ(got.get_future().get(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.receiveBlocking());
}

// Many producers on many threads, one consumer: every value arrives exactly
// once and the consumer never sleeps through a value.
TEST(Queue, NoLostWakeups) {
  runtime rt(4);
  constexpr int producers = 8;
  constexpr int each = 2000;
  queue<int> q(rt.executor(), producers * each);
  std::promise<long long> sum;
  auto consume = [](queue<int>& from, int count) -> asio::awaitable<long long> {
    long long total = 0;
    for (int i = 0; i < count; ++i) {
      auto v = co_await from.receive();
      if (!v) co_return -1;
      total += *v;
    }
    co_return total;
  };
  asio::co_spawn(asio::make_strand(rt.executor()), consume(q, producers * each),
                 [&](std::exception_ptr, long long v) { sum.set_value(v); });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&q] {
      for (int i = 1; i <= each; ++i) {
        ASSERT_TRUE(q.trySend(i));
        if (i % 97 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto f = sum.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), static_cast<long long>(producers) * each * (each + 1) / 2);
}

TEST(Event, WakesWaitersBeforeAndAfterClose) {
  runtime rt(2);
  event ev(rt.executor());
  std::atomic<int> woke{0};
  auto waiter = [](event& e, std::atomic<int>& count) -> asio::awaitable<void> {
    co_await e.wait();
    ++count;
  };
  std::vector<asio::strand<asio::any_io_executor>> strands;
  for (int i = 0; i < 5; ++i) {
    strands.push_back(asio::make_strand(rt.executor()));
    asio::co_spawn(strands.back(), waiter(ev, woke), asio::detached);
  }
  // A handler posted to a strand after its waiter started runs once the
  // waiter waits.
  for (auto& st : strands) ranOn(st, [] { return true; });
  ev.close();
  ev.waitBlocking();
  asio::co_spawn(asio::make_strand(rt.executor()), waiter(ev, woke), asio::detached);
  for (int i = 0; i < 500 && woke.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 6);
}

TEST(Timer, OneShotFiresOnceAndStopPreventsIt) {
  runtime rt(2);
  std::promise<void> fired;
  std::atomic<int> count{0};
  afterFunc(rt.executor(), 10ms, [&] {
    ++count;
    fired.set_value();
  });
  std::atomic<bool> stoppedRan{false};
  auto stopped = afterFunc(rt.executor(), 30ms, [&] { stoppedRan = true; });
  stopped.stop();
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count.load(), 1);
  EXPECT_FALSE(stoppedRan.load());
}

TEST(Timer, TickerTicksUntilStopped) {
  runtime rt(2);
  std::atomic<int> ticks{0};
  auto t = tickEvery(rt.executor(), 5ms, [&] { ++ticks; });
  for (int i = 0; i < 500 && ticks.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  t.stop();
  const int atStop = ticks.load();
  EXPECT_GE(atStop, 3);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), atStop);
}

}  // namespace
}  // namespace kst
