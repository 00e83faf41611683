// The latency figures of a run, from the probes' durations, and the schedule
// of the probes taken under load. Plain arithmetic without I/O; the driver
// that takes the samples is loaded_probe.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <chrono>

#include "runtime/clock.hpp"

namespace kst {

// The figures in milliseconds; none for a figure without samples to make it.
struct latencyReport {
  std::optional<double> idle{};          // median of the workers' idle probes
  std::optional<double> loaded{};        // median of the probes under load
  std::optional<double> loadedP90{};     // 90th percentile of the probes under load
  std::optional<double> jitter{};        // mean |difference| of consecutive probes under load
  std::optional<double> loadedTcpRtt{};  // median over the readings of the loaded sockets' mean RTT
};

// What the run gathered for the report.
struct latencySamples {
  std::vector<duration> idle;         // one per ready worker: its second warm-up probe
  std::vector<duration> loaded;       // the probes under load that succeeded, in the order taken
  std::vector<double> tcpRttReadings;  // milliseconds, one per reading that could be taken
};

// One worker's second warm-up probe, and when that worker's warm-up uploads
// began (none for a download).
struct idleProbe {
  timePoint at{};
  duration took{0};
  std::optional<timePoint> ladderAt{};
};

// The probes taken while the link was still idle: the workers warm up side by
// side, and once one of them climbs its upload ladder, the others' probes
// wait behind those uploads. Keeps the probes that ended before the first
// warm-up upload of any worker began (all of them in a download); when none
// did, all of them.
std::vector<duration> idleProbes(std::span<const idleProbe> probes);

// A duration in milliseconds, rounded to the microsecond (half away from zero).
double millis(duration d);

// The middle value; with an even count, the mean of the two middle ones.
std::optional<double> median(std::vector<double> v);

// A sample that stands for a stretch of time.
struct timedSample {
  double value = 0;
  std::int64_t weight = 1;  // how long it stands for, in any unit; > 0
};

// The probes under load go one at a time, so while answers are slow they are
// few: a plain median would lean toward the quick moments, where probes come
// every 100 ms. Each probe stands instead for the time it held the
// connection, at least one period, and the figures are of that time: the
// value at or below which lies half of it (the mean of two values when the
// halves meet exactly between them), and the value at or below which lies
// 90% of it. With equal weights these are the plain median and the
// nearest-rank 90th percentile.
std::optional<double> timeMedian(std::vector<timedSample> v);
std::optional<double> timePercentile90(std::vector<timedSample> v);

// The period of the probes under load.
inline constexpr duration loadedProbePeriod = std::chrono::milliseconds(100);

// The mean absolute difference of consecutive samples, in the order given;
// none with fewer than two.
std::optional<double> jitter(std::span<const double> inOrder);

// The mean of one reading's round-trip times in microseconds, in
// milliseconds; none without any.
std::optional<double> meanRttMillis(std::span<const std::uint32_t> micros);

latencyReport summarize(const latencySamples& s);

// When the probes under load go: on a grid of `period` from `start`, the last
// slot before `end`. One probe runs at a time on one connection, so a probe
// that outlasts its slot makes the next one wait for the first slot not before
// its end: slow answers thin the probes out instead of bunching them.
class probeSchedule {
 public:
  probeSchedule(timePoint start, timePoint end, duration period);

  // The slot of the next probe, asked at `now` once the previous probe (if
  // any) has ended: the first slot after the last one handed out that is not
  // before `now`; none when that slot is not before the end.
  std::optional<timePoint> next(timePoint now);

 private:
  timePoint start_;
  timePoint end_;
  duration period_;
  std::int64_t slot_ = 0;  // the index of the first slot not yet handed out
};

}  // namespace kst
