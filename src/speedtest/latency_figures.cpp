#include "speedtest/latency_figures.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kst {

std::vector<duration> idleProbes(std::span<const idleProbe> probes) {
  std::optional<timePoint> firstUpload;
  for (const auto& p : probes) {
    if (p.ladderAt && (!firstUpload || *p.ladderAt < *firstUpload)) firstUpload = p.ladderAt;
  }
  std::vector<duration> quiet, all;
  for (const auto& p : probes) {
    all.push_back(p.took);
    if (!firstUpload || p.at + p.took <= *firstUpload) quiet.push_back(p.took);
  }
  return quiet.empty() ? all : quiet;
}

double millis(duration d) {
  const std::int64_t ns = d.count();
  const std::int64_t micros = ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
  return static_cast<double>(micros) / 1000.0;
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

namespace {

// The smallest value whose share of the total weight, with every smaller
// value's, reaches num/den; sorted in place. Integer weights, so that no
// rounding moves the answer. `between`: a share met exactly gives the mean of
// that value and the next.
std::optional<double> timeQuantile(std::vector<timedSample>& v, std::int64_t num, std::int64_t den, bool between) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end(), [](const timedSample& a, const timedSample& b) { return a.value < b.value; });
  std::int64_t total = 0;
  for (const auto& s : v) total += s.weight;
  std::int64_t below = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    below += v[i].weight;
    if (below * den < total * num) continue;
    if (between && below * den == total * num && i + 1 < v.size()) return (v[i].value + v[i + 1].value) / 2;
    return v[i].value;
  }
  return v.back().value;
}

}  // namespace

std::optional<double> timeMedian(std::vector<timedSample> v) { return timeQuantile(v, 1, 2, true); }

std::optional<double> timePercentile90(std::vector<timedSample> v) { return timeQuantile(v, 9, 10, false); }

std::optional<double> jitter(std::span<const double> inOrder) {
  if (inOrder.size() < 2) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 1; i < inOrder.size(); ++i) sum += std::abs(inOrder[i] - inOrder[i - 1]);
  return sum / static_cast<double>(inOrder.size() - 1);
}

std::optional<double> meanRttMillis(std::span<const std::uint32_t> micros) {
  if (micros.empty()) return std::nullopt;
  const double sum = std::accumulate(micros.begin(), micros.end(), 0.0);
  return sum / static_cast<double>(micros.size()) / 1000.0;
}

latencyReport summarize(const latencySamples& s) {
  auto inMillis = [](const std::vector<duration>& ds) {
    std::vector<double> v;
    v.reserve(ds.size());
    for (duration d : ds) v.push_back(millis(d));
    return v;
  };
  // Every figure to the microsecond, like the probes themselves: a mean or
  // a middle of two shows no digits the clock never gave.
  auto rounded = [](std::optional<double> ms) -> std::optional<double> {
    if (!ms) return std::nullopt;
    return std::round(*ms * 1000) / 1000;
  };
  const std::vector<double> loaded = inMillis(s.loaded);
  std::vector<timedSample> timed;
  for (duration d : s.loaded) {
    // Microseconds keep the sums far from overflowing.
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(std::max(d, loadedProbePeriod));
    timed.push_back({millis(d), held.count()});
  }
  latencyReport r;
  r.idle = rounded(median(inMillis(s.idle)));
  r.loaded = rounded(timeMedian(timed));
  r.loadedP90 = rounded(timePercentile90(timed));
  r.jitter = rounded(jitter(loaded));
  r.loadedTcpRtt = rounded(median(s.tcpRttReadings));
  return r;
}

probeSchedule::probeSchedule(timePoint start, timePoint end, duration period)
    : start_(start), end_(end), period_(period) {}

std::optional<timePoint> probeSchedule::next(timePoint now) {
  std::int64_t k = slot_;
  if (now > start_) {
    // The first slot not before now: ceil((now - start) / period).
    const std::int64_t due = ((now - start_).count() + period_.count() - 1) / period_.count();
    k = std::max(k, due);
  }
  const timePoint at = start_ + k * period_;
  if (at >= end_) return std::nullopt;
  slot_ = k + 1;
  return at;
}

}  // namespace kst
