// Upload sizing: the size ladder walk and the rate estimate.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "speedtest/choose_size.hpp"
#include "speedtest/sizes.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;

// Checks two calculations by value: chooseSize, which picks the next transfer size from a ladder
// of rungs, and rateEstimate, which turns a timed transfer into bytes per second. Both take their
// times as arguments, so no row waits on a clock. The tests share nothing but the ladders, and one
// row's result reaches the next call only in the download test, where each chosen size becomes the
// next current size.
struct sizeCase {
  std::string name;
  std::int64_t current;
  duration latency;
  duration remaining;
  double rate;
  std::int64_t size;
  bool more;
};

TEST(ChooseSize, UploadLadder) {
  // With 20 ms latency and 500 ms left at 12.5e6 bytes a second, 480 ms carry 6,000,000 bytes:
  // 8'388'608 is too much, 1'048'576 fits. The stop rule is strict: 16'384 bytes at 16'384 a
  // second fill the last second exactly and still go, while 100 ms plus 328 ms overrun 300 ms and
  // stop.
  const sizeCase cases[] = {
      {"climbs one rung though a bigger one fits", 65'536, 20ms, 4200ms, 12.5e6, 1'048'576, true},
      {"climbs to the top rung", 1'048'576, 20ms, 4200ms, 12.5e6, 8'388'608, true},
      {"top rung stays when it fits", 8'388'608, 20ms, 4200ms, 12.5e6, 8'388'608, true},
      {"falls to what the budget allows", 8'388'608, 30ms, 3s, 2e6, 1'048'576, true},
      {"remaining time under the horizon limits", 8'388'608, 20ms, 500ms, 12.5e6, 1'048'576, true},
      {"nothing fits: smallest rung", 1'048'576, 100ms, 2500ms, 50'000, 16'384, true},
      {"latency over the horizon: zero budget", 65'536, 1200ms, 4s, 1e6, 16'384, true},
      {"current not a rung: any rung may be chosen", 100'000, 20ms, 4200ms, 12.5e6, 8'388'608, true},
      {"smallest rung cannot finish: stop", 1'048'576, 100ms, 300ms, 50'000, 0, false},
      {"smallest rung finishes exactly at the end: no stop", 16'384, 0ns, 1s, 16'384, 16'384, true},
      {"no time left: stop", 16'384, 0ns, 0ns, 1e9, 0, false},
      {"window already over: stop", 16'384, 0ns, -1ms, 1e9, 0, false},
      {"zero rate: stop", 16'384, 0ns, 1s, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = chooseSize(uploadSizes, c.current, c.latency, c.remaining, c.rate);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.more, c.more);
  }
}

TEST(ChooseSize, SingleRungIsAlwaysTheFallback) {
  const std::array<std::int64_t, 1> one{4096};
  for (const double rate : {1e4, 1e12}) {
    const auto got = chooseSize(one, 4096, 0ns, 1s, rate);
    EXPECT_EQ(got.size, 4096);
    EXPECT_TRUE(got.more);
  }
}

TEST(ChooseSize, DownloadLadderClimbsOneRungAtATime) {
  std::int64_t current = downloadSizes[0];
  for (std::size_t i = 1; i < downloadSizes.size(); ++i) {
    // Time and rate would allow any rung here, so only the one-rung limit holds the climb back.
    current = chooseSize(downloadSizes, current, 0ns, 10s, 1e12).size;
    EXPECT_EQ(current, downloadSizes[i]);
  }
}

TEST(RateEstimate, TakesLatencyOffWithAOneMillisecondFloor) {
  struct rateCase {
    std::string name;
    std::int64_t size;
    duration d;
    duration latency;
    double rate;
  };
  // The divisor is the duration less the latency, but at least 1 ms: 20.999999 ms less 20 ms
  // counts as 1 ms, giving 16'384'000.
  const rateCase cases[] = {
      {"1 MiB in 120 ms at 20 ms latency", 1'048'576, 120ms, 20ms, 1'048'576 / 0.1},
      {"8 MiB in 700 ms at 20 ms latency", 8'388'608, 700ms, 20ms, 8'388'608 / 0.68},
      {"just under the floor", 16'384, 20ms + 999'999ns, 20ms, 16'384 * 1000.0},
      {"exactly the floor", 16'384, 21ms, 20ms, 16'384 * 1000.0},
      {"equal to the latency", 16'384, 20ms, 20ms, 16'384 * 1000.0},
      {"shorter than the latency", 16'384, 10ms, 20ms, 16'384 * 1000.0},
      {"whole seconds and nanoseconds", 3'000'000'000, 3s + 500ms, 500ms, 1e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(rateEstimate(c.size, c.d, c.latency), c.rate);
  }
  EXPECT_NEAR(rateEstimate(8'388'608, 700ms, 20ms), 12.3e6, 0.05e6);
}

}  // namespace
}  // namespace kst
