// The upload window latch: which errors come back with the count, which are
// late, and that the count and the closing are one step.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/upload_close.hpp"

namespace kst {
namespace {

TEST(UploadClose, KeepsTheFirstErrorReportedWhileOpen) {
  const error first("first");
  const error second("second");
  const error late("late");
  uploadClose latch;
  EXPECT_FALSE(latch.fail(first));
  EXPECT_FALSE(latch.fail(second));

  int counted = 0;
  const auto got = latch.close([&] {
    ++counted;
    return std::pair<std::int64_t, bool>{1234, true};
  });
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(got.bytes, 1234);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.err, first);

  EXPECT_TRUE(latch.fail(late));
  // A late error is never kept: the latch still holds the first one.
  EXPECT_EQ(latch.close([] { return std::pair<std::int64_t, bool>{0, false}; }).err, first);
}

TEST(UploadClose, NoErrorsGivesTheCounterResultsAlone) {
  for (const auto& reading : {std::pair<std::int64_t, bool>{0, false}, {987'654'321, true}}) {
    uploadClose latch;
    const auto got = latch.close([&] { return reading; });
    EXPECT_EQ(got.bytes, reading.first);
    EXPECT_EQ(got.ok, reading.second);
    EXPECT_FALSE(got.err);
  }
}

TEST(UploadClose, ErrorsAfterTheClosingAreLate) {
  uploadClose latch;
  EXPECT_FALSE(latch.close([] { return std::pair<std::int64_t, bool>{5, true}; }).err);
  EXPECT_TRUE(latch.fail(error("late")));
  EXPECT_FALSE(latch.close([] { return std::pair<std::int64_t, bool>{5, true}; }).err);
}

// Many reporters race the closing. Every fail must land wholly before the
// closing (answering false, and then the count carries the first such error)
// or wholly after it (answering true, with the count already taken).
TEST(UploadClose, FailsRacingTheClosingFallOnOneSide) {
  constexpr int reporters = 8;
  constexpr int failsEach = 200;
  for (int round = 0; round < 20; ++round) {
    uploadClose latch;
    std::vector<std::vector<error>> errs(reporters);
    std::vector<std::vector<char>> lateAnswers(reporters, std::vector<char>(failsEach));
    std::vector<std::vector<char>> sawCount(reporters, std::vector<char>(failsEach));
    for (auto& v : errs) {
      for (int i = 0; i < failsEach; ++i) v.emplace_back("measurement error");
    }
    std::atomic<bool> countTaken{false};
    windowCount got;
    std::latch go(reporters + 1);
    {
      std::vector<std::jthread> threads;
      for (int r = 0; r < reporters; ++r) {
        threads.emplace_back([&, r] {
          go.arrive_and_wait();
          for (int i = 0; i < failsEach; ++i) {
            lateAnswers[r][i] = latch.fail(errs[r][i]);
            sawCount[r][i] = countTaken.load();
          }
        });
      }
      threads.emplace_back([&] {
        go.arrive_and_wait();
        got = latch.close([&] {
          // A slow count widens the gap a split closing would leave open.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          countTaken.store(true);
          return std::pair<std::int64_t, bool>{42, true};
        });
      });
    }

    int onTime = 0;
    bool returnedIsOnTime = false;
    for (int r = 0; r < reporters; ++r) {
      for (int i = 0; i < failsEach; ++i) {
        if (lateAnswers[r][i]) {
          EXPECT_TRUE(sawCount[r][i]) << "a late fail ran before the count was taken";
          EXPECT_NE(got.err, errs[r][i]) << "a late error came back from close";
        } else {
          ++onTime;
          returnedIsOnTime = returnedIsOnTime || got.err == errs[r][i];
        }
      }
      // One reporter's fails are ordered: once late, always late.
      const auto& answers = lateAnswers[r];
      EXPECT_TRUE(std::is_sorted(answers.begin(), answers.end()));
      // Its first on-time error is the earliest of its own; if the count
      // carries one of this reporter's errors, it must be that one.
      for (int i = 1; i < failsEach; ++i) EXPECT_NE(got.err, errs[r][i]);
    }
    EXPECT_EQ(got.bytes, 42);
    EXPECT_EQ(onTime > 0, static_cast<bool>(got.err));
    if (onTime > 0) {
      EXPECT_TRUE(returnedIsOnTime);
    }
  }
}

}  // namespace
}  // namespace kst
