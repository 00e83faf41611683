// The latency figures and the schedule of the probes under load.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/latency_figures.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using opt = std::optional<double>;

TEST(LatencyFigures, Millis) {
  const struct {
    duration d;
    double ms;
  } rows[] = {
      {0ns, 0}, {1'234'567ns, 1.235}, {1'234'499ns, 1.234}, {1'234'500ns, 1.235},
      {400ms, 400}, {-1'500ns, -0.002}, {499ns, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(millis(r.d), r.ms) << r.d.count();
}

// With equal weights the time figures are the plain median and the
// nearest-rank 90th percentile.
TEST(LatencyFigures, MedianPercentileAndJitter) {
  const struct {
    std::vector<double> in;  // in the order taken
    opt median, p90, jitter;
  } rows[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{7}, 7, 7, std::nullopt},
      {{5, 1}, 3, 5, 4},
      {{3, 1, 2}, 2, 3, 1.5},
      // Ten samples: the ninth smallest is the 90th percentile.
      {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 5.5, 9, 5},
      // Eleven: ceil(9.9) = 10th smallest.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}, 6, 10, 9.9},
      {{400, 400, 400}, 400, 400, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.in));
    std::vector<timedSample> equal;
    for (double v : r.in) equal.push_back({v, 7});
    EXPECT_EQ(median(r.in), r.median);
    EXPECT_EQ(timeMedian(equal), r.median);
    EXPECT_EQ(timePercentile90(equal), r.p90);
    if (r.jitter && jitter(r.in)) {
      EXPECT_NEAR(*jitter(r.in), *r.jitter, 1e-12);
    } else {
      EXPECT_EQ(jitter(r.in), r.jitter);
    }
  }
}

// Samples that stand for more time count for more: slow probes under a deep
// queue are few, yet they are most of the window.
TEST(LatencyFigures, TimeFiguresWeighEachSampleByItsTime) {
  const struct {
    const char* name;
    std::vector<timedSample> in;
    opt median, p90;
  } rows[] = {
      {"five quick probes, two slow ones covering most of the time",
       {{1, 100}, {1, 100}, {300, 300}, {1, 100}, {1, 100}, {320, 320}, {1, 100}}, 300, 320},
      {"halves meeting exactly between two values", {{10, 3}, {20, 1}, {30, 2}}, 15, 30},
      {"90% reached inside the heaviest", {{5, 1}, {6, 98}, {7, 1}}, 6, 6},
      {"90% reached exactly at a boundary", {{1, 9}, {2, 1}}, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(timeMedian(r.in), r.median);
    EXPECT_EQ(timePercentile90(r.in), r.p90);
  }
}

TEST(LatencyFigures, MeanRtt) {
  EXPECT_EQ(meanRttMillis(std::vector<std::uint32_t>{}), std::nullopt);
  EXPECT_EQ(meanRttMillis(std::vector<std::uint32_t>{400'000}), 400.0);
  EXPECT_EQ(meanRttMillis(std::vector<std::uint32_t>{1'000, 3'000}), 2.0);
}

TEST(LatencyFigures, SummarizeRoundsToTheMicrosecondAndLeavesEmptyFiguresOut) {
  latencySamples s;
  s.idle = {1'100us, 900us, 1'000us, 1'004us};  // even count: mean of the middle two
  // 40 ms stands for one whole period of 100 ms: 310 of the 610 ms lie at
  // 110 or below.
  s.loaded = {100ms, 120ms, 110ms, 40ms, 180ms};
  s.tcpRttReadings = {101.23456, 99.5, 100.1};
  const latencyReport r = summarize(s);
  EXPECT_EQ(r.idle, 1.002);
  EXPECT_EQ(r.loaded, 110.0);
  EXPECT_EQ(r.loadedP90, 180.0);
  EXPECT_EQ(r.jitter, (20.0 + 10 + 70 + 140) / 4);
  EXPECT_EQ(r.loadedTcpRtt, 100.1);

  const latencyReport none = summarize(latencySamples{.idle = {2ms}, .loaded = {}, .tcpRttReadings = {}});
  EXPECT_EQ(none.idle, 2.0);
  EXPECT_FALSE(none.loaded);
  EXPECT_FALSE(none.loadedP90);
  EXPECT_FALSE(none.jitter);
  EXPECT_FALSE(none.loadedTcpRtt);
}

// Times in ms from one origin: each probe's start, its length, and when its
// worker began uploading (negative: a download worker, which never does).
TEST(LatencyFigures, IdleProbesAreThoseBeforeTheFirstWarmUpUpload) {
  struct probe {
    std::int64_t at, took, ladderAt;
  };
  const struct {
    const char* name;
    std::vector<probe> probes;
    std::vector<std::int64_t> kept;  // the lengths kept, in the order given
  } rows[] = {
      {"downloads never upload: all kept", {{0, 1, -1}, {5, 2, -1}}, {1, 2}},
      {"a probe ending after another worker's ladder began waited behind it",
       {{0, 1, 1}, {0, 12, 3}, {2, 1, 3}}, {1}},
      {"a probe ending as the ladder begins is kept", {{0, 3, 3}, {1, 2, 4}}, {3, 2}},
      {"the earliest ladder of all counts, not the probe's own",
       {{0, 1, 9}, {0, 5, 2}, {3, 1, 8}}, {1}},
      {"none before any upload: all kept", {{0, 5, 9}, {0, 6, 2}}, {5, 6}},
      {"nothing to keep", {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const timePoint t0{std::chrono::seconds(50)};
    std::vector<idleProbe> in;
    for (const auto& p : r.probes) {
      in.push_back({t0 + std::chrono::milliseconds(p.at), std::chrono::milliseconds(p.took),
                    p.ladderAt < 0 ? std::nullopt : std::optional(t0 + std::chrono::milliseconds(p.ladderAt))});
    }
    std::vector<duration> want;
    for (auto ms : r.kept) want.push_back(std::chrono::milliseconds(ms));
    EXPECT_EQ(idleProbes(in), want);
  }
}

// Each row asks the schedule at the given instants (ms after the start,
// each the end of the previous probe) and expects the slots it hands out.
TEST(ProbeSchedule, SlotsOnAGridThinnedBySlowProbes) {
  const struct {
    const char* name;
    std::vector<std::int64_t> askedAt;
    std::vector<std::optional<std::int64_t>> slots;
  } rows[] = {
      {"fast probes take every slot", {-30, 1, 101, 201}, {0, 100, 200, 300}},
      {"a probe ending on a slot takes that slot", {0, 100, 200}, {0, 100, 200}},
      {"a slow probe skips the slots it covered", {0, 430, 431}, {0, 500, 600}},
      {"no slot at or after the end", {880, 901, 950}, {900, std::nullopt, std::nullopt}},
      {"a start after the end gives nothing", {1'200}, {std::nullopt}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const timePoint t0{std::chrono::seconds(100)};
    probeSchedule s(t0, t0 + 1s, 100ms);
    for (std::size_t i = 0; i < r.askedAt.size(); ++i) {
      const auto got = s.next(t0 + std::chrono::milliseconds(r.askedAt[i]));
      if (!r.slots[i]) {
        EXPECT_FALSE(got) << "asked at " << r.askedAt[i];
      } else {
        ASSERT_TRUE(got) << "asked at " << r.askedAt[i];
        EXPECT_EQ(*got - t0, std::chrono::milliseconds(*r.slots[i])) << "asked at " << r.askedAt[i];
      }
    }
  }
}

}  // namespace
}  // namespace kst
