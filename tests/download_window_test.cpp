// The shared download window: when it opens and closes, that only one caller
// fixes the closing, and that its timer cuts what was registered, once.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/download_window.hpp"
#include "runtime/runtime.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;

// Bound for waits on things that must happen; generous, for liveness only.
constexpr auto liveness = 10s;

TEST(DownloadWindow, OpenUntilExactlyTheClosingTime) {
  runtime rt(1);
  downloadWindow win(rt.executor(), 1h);
  const timePoint t0 = clock::now();
  EXPECT_TRUE(win.open());
  EXPECT_TRUE(win.openAt(t0 + 24h));  // not opened yet: no closing time

  const timePoint end = win.closesAt(t0);
  EXPECT_EQ(end, t0 + 1h);
  // Later calls, whatever their time, keep the first closing time.
  EXPECT_EQ(win.closesAt(t0 + 10min), end);
  EXPECT_EQ(win.closesAt(end + 1h), end);

  struct openCase {
    std::string name;
    timePoint at;
    bool open;
  };
  const openCase cases[] = {
      {"at the opening", t0, true},
      {"one tick before the closing", end - 1ns, true},
      {"at the closing", end, false},
      {"after the closing", end + 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win.openAt(c.at), c.open);
    // How a read uses the window: it counts only before the closing time.
    EXPECT_EQ(win.countsAt(c.at), c.open);
  }
}

TEST(DownloadWindow, CutAllCallsInRegistrationOrderAndMayReenter) {
  runtime rt(1);
  std::vector<int> order;
  auto win = std::make_shared<downloadWindow>(rt.executor(), 1h);
  win->cutAll();  // nothing registered: nothing happens

  for (int i = 0; i < 3; ++i) {
    win->registerCut([&, i] {
      order.push_back(i);
      // Cuts run outside the window's lock: they may use the window.
      EXPECT_TRUE(win->open());
      win->registerCut([] {});
    });
  }
  win->cutAll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(DownloadWindow, TimerCutsOnceNoEarlierThanTheClosing) {
  runtime rt(2);
  constexpr auto length = 50ms;
  std::mutex mu;
  std::vector<int> order;
  std::promise<timePoint> lastCut;
  std::atomic<bool> lateCalled{false};
  auto win = std::make_shared<downloadWindow>(rt.executor(), length);
  for (int i = 0; i < 3; ++i) {
    win->registerCut([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == 3) lastCut.set_value(clock::now());  // first round only
    });
  }

  // Racing first bytes: every caller gets the same closing time.
  constexpr int callers = 8;
  std::vector<timePoint> ends(callers);
  std::latch go(callers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        ends[i] = win->closesAt(clock::now());
      });
    }
  }
  const timePoint end = ends[0];
  for (const auto& e : ends) EXPECT_EQ(e, end);

  auto fired = lastCut.get_future();
  ASSERT_EQ(fired.wait_for(liveness), std::future_status::ready);
  EXPECT_GE(fired.get(), end);
  EXPECT_FALSE(win->open());

  // A cut registered after the timer fired is never called; a second timer
  // would call the earlier ones again.
  win->registerCut([&] { lateCalled = true; });
  std::this_thread::sleep_for(4 * length);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lateCalled);
}

TEST(DownloadWindow, DestroyedBeforeTheClosingNeverCuts) {
  runtime rt(1);
  constexpr auto length = 20ms;
  std::atomic<bool> cut{false};
  {
    downloadWindow win(rt.executor(), length);
    win.registerCut([&] { cut = true; });
    win.closesAt(clock::now());
  }
  std::this_thread::sleep_for(5 * length);
  EXPECT_FALSE(cut);
}

// The run drops the window while its timer is cutting: the destructor waits
// for the cut in progress, and the timer task must not end up running the
// destructor itself (which would wait on its own timer).
TEST(DownloadWindow, DestroyedWhileCuttingWaitsForTheCut) {
  runtime rt(2);
  for (int round = 0; round < 20; ++round) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto win = std::make_shared<downloadWindow>(rt.executor(), 1ms);
    win->registerCut([&] {
      entered.set_value();
      std::this_thread::sleep_for(2ms);
      finished = true;
    });
    win->closesAt(clock::now());
    auto cutting = entered.get_future();
    ASSERT_EQ(cutting.wait_for(liveness), std::future_status::ready);
    win.reset();
    EXPECT_TRUE(finished);
  }
}

// The end of a run stops the window, opened or not: its closing, an hour away
// here, must neither cut nor keep the runtime's threads from running out of
// work, while the window still answers for its closing time.
TEST(DownloadWindow, StoppedItHoldsNothingAndNeverCuts) {
  for (const bool openedFirst : {true, false}) {
    SCOPED_TRACE(openedFirst ? "opened, then stopped" : "stopped, then opened");
    std::atomic<bool> cut{false};
    const auto began = clock::now();
    {
      runtime rt(2);
      auto win = std::make_shared<downloadWindow>(rt.executor(), 1h);
      win->registerCut([&] { cut = true; });
      if (openedFirst) win->closesAt(began);
      win->stop();
      EXPECT_EQ(win->closesAt(began + 1s), (openedFirst ? began : began + 1s) + 1h);
      EXPECT_TRUE(win->openAt(began + 59min));
      rt.finish(liveness);
    }
    EXPECT_LT(clock::now() - began, liveness / 2);
    EXPECT_FALSE(cut);
  }
}

}  // namespace
}  // namespace kst
