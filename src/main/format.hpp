// What the program prints: a reading in megabits per second, and the result
// record as one compact JSON line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "main/main_errors.hpp"
#include "speedtest/latency_figures.hpp"
#include "runtime/error.hpp"

namespace kst {

// The final result of a run as printed in the JSON form; the fields appear in
// the record in this order.
struct result {
  std::int64_t Bytes = 0;
  double Seconds = 0;
  double Mbps = 0;
  std::int64_t Connections = 0;
  // Written after "connections" only when present (KESTRIX_SPEEDTEST_LATENCY).
  std::optional<latencyReport> Latency{};
};

// A reading without unit or newline: one decimal below 10 (negatives as
// "0.0"), none from 10 up; correctly rounded, ties to even, never an exponent.
std::string formatMbps(double v);

// A double as a JSON number: the shortest digits that read back to the same
// value, laid out as ECMAScript's Number-to-String, except that negative zero
// is "-0". Fails with errNonFinite for NaN and the infinities.
std::pair<std::string, error> jsonNumber(double v);

// `{"bytes":…,"seconds":…,"mbps":…,"connections":…}` without a newline;
// with a latency report, `,"latency":{"idle":…,"loaded":…,"loadedP90":…,
// "jitter":…,"loadedTcpRtt":…}` before the closing brace, null for a figure
// the run could not make.
std::pair<std::string, error> encodeResult(const result& r);

}  // namespace kst
