// How long requests take, as the metrics count them: the exchange a request
// belongs to and the histogram bucket of its duration, decided without any
// I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kst::server {

// The exchange label of a request's duration. Unlike the route of the
// request counts, the browser page has its own, and scrapes of the metrics
// listener are timed too.
enum class exchangeLabel : std::uint8_t { latency, download, upload, page, metrics, other };

inline constexpr std::size_t exchangeCount = 6;
inline constexpr std::array<std::string_view, exchangeCount> exchangeNames = {
    "latency", "download", "upload", "page", "metrics", "other"};

// Upper bounds of the buckets, from a loopback probe (tens of
// microseconds) to a 64 MiB download over a slow link (about a minute);
// a last bucket, unbounded, holds the rest.
struct durationBound {
  std::chrono::nanoseconds upTo;
  double seconds;  // the same, as the exposition's le label gives it
};
inline constexpr std::array<durationBound, 18> durationBounds = {{
    {std::chrono::microseconds(100), 0.0001},   {std::chrono::microseconds(250), 0.00025},
    {std::chrono::microseconds(500), 0.0005},   {std::chrono::milliseconds(1), 0.001},
    {std::chrono::microseconds(2500), 0.0025},  {std::chrono::milliseconds(5), 0.005},
    {std::chrono::milliseconds(10), 0.01},      {std::chrono::milliseconds(25), 0.025},
    {std::chrono::milliseconds(50), 0.05},      {std::chrono::milliseconds(100), 0.1},
    {std::chrono::milliseconds(250), 0.25},     {std::chrono::milliseconds(500), 0.5},
    {std::chrono::seconds(1), 1},               {std::chrono::milliseconds(2500), 2.5},
    {std::chrono::seconds(5), 5},               {std::chrono::seconds(10), 10},
    {std::chrono::seconds(30), 30},             {std::chrono::seconds(60), 60},
}};
inline constexpr std::size_t durationBuckets = durationBounds.size() + 1;

// The bucket of a duration: the first whose bound it does not exceed (a
// bound holds durations equal to it, as Prometheus's le says); past the
// last bound, the unbounded bucket. A negative duration counts as zero.
std::size_t bucketOf(std::chrono::nanoseconds d) noexcept;

// One exchange's durations as a scrape reads them: how many fell in each
// bucket (not yet cumulative) and their sum.
struct durationCounts {
  std::array<std::uint64_t, durationBuckets> inBucket{};
  std::uint64_t sumNanoseconds = 0;
};

}  // namespace kst::server
