/*
 * Turns an ended run into a directionResult, and a set of results into the textfile, working on
 * strings alone. resultOf takes the figures from the first line of standard output, or else picks
 * a reason from the exit code and standard error. metricsText prints the results, and
 * lastSuccesses reads the success times back out of such a text on a later run, so the two must
 * agree on that metric's name and label layout. Through that round trip a failed run can still
 * report when its direction last succeeded.
 */
#include "main/collect/collect_metrics.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kst {

namespace {

// Must match the start of the program's failure line, trailing space included, since resultOf cuts
// off exactly this length to get the reason.
constexpr std::string_view failurePrefix = "Speed test failed: ";

// Without a newline, find gives npos and substr takes the whole text; empty text gives an empty
// string.
std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// A number as Prometheus reads it: the shortest form without an exponent
// that reads back the same (timestamps stay whole seconds to a reader).
std::string number(double v) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// A single pass, so the backslashes added here are not escaped again. Unescaped, a quote or
// newline in a failure reason would end the label or the sample early.
std::string labelValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The record's figures, or nothing when it is not the program's record.
std::optional<directionResult> fromRecord(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* bytes = o.if_contains("bytes");
  const auto* seconds = o.if_contains("seconds");
  const auto* connections = o.if_contains("connections");
  // The program writes whole seconds without a point (10, not 10.0), which parses as an integer,
  // so seconds may be any kind of number. A count beyond the signed 64-bit range does not parse as
  // int64 and makes the record unreadable.
  if (!bytes || !seconds || !connections || !bytes->is_int64() || !connections->is_int64() || !seconds->is_number()) {
    return std::nullopt;
  }
  directionResult r;
  r.ok = true;
  r.bytes = bytes->as_int64();
  r.seconds = seconds->to_number<double>();
  r.connections = connections->as_int64();
  return r;
}

}  // namespace

directionResult resultOf(std::string direction, const clientExit& exit, double now) {
  directionResult r;
  if (exit.code == 0) {
    if (auto rec = fromRecord(firstLine(exit.out))) {
      // Overwrites every field, which is why direction and finishedAt are set only after the
      // branches.
      r = *rec;
    } else {
      r.reason = "unreadable result: " + firstLine(exit.out);
    }
  } else if (exit.code == 1 && exit.err.rfind(failurePrefix, 0) == 0) {
    r.reason = firstLine(std::string_view(exit.err).substr(failurePrefix.size()));
  } else if (exit.code == 1 && exit.err.empty()) {
    r.reason = "the program did not take the collector for its parent";
  } else if (exit.code < 0) {
    r.reason = "ended by signal " + std::to_string(exit.signal);
  } else {
    // Also takes a program that could not be started, which the collector's main passes in as code
    // 127 with the error's message, and code 1 with some other text on standard error.
    r.reason = "exit status " + std::to_string(exit.code) + (exit.err.empty() ? "" : ": " + firstLine(exit.err));
  }
  r.direction = std::move(direction);
  r.finishedAt = now;
  if (r.ok) r.lastSuccess = now;
  return r;
}

std::map<std::string, double> lastSuccesses(std::string_view previous) {
  constexpr std::string_view name = "kestrix_speedtest_last_success_timestamp_seconds{direction=\"";
  std::map<std::string, double> found;
  for (std::size_t at = 0; at < previous.size();) {
    std::size_t nl = previous.find('\n', at);
    if (nl == std::string_view::npos) nl = previous.size();
    const std::string_view line = previous.substr(at, nl - at);
    // After a last line without a newline this lands past the end, which stops the loop.
    at = nl + 1;
    if (line.rfind(name, 0) != 0) continue;
    const std::string_view rest = line.substr(name.size());
    // For a line ending in {direction="upload"} 1700000000, rest starts at upload, close is 6, and
    // the value begins three characters further on. A sample with a second label does not match
    // and is skipped.
    const std::size_t close = rest.find("\"} ");
    if (close == std::string_view::npos) continue;
    const std::string value(rest.substr(close + 3));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The number must fill the rest of the line, so an empty or cut-off value is dropped instead
    // of read as 0. If a direction occurs twice, the later line wins.
    if (end != value.c_str() && *end == '\0') found[std::string(rest.substr(0, close))] = v;
  }
  return found;
}

std::string metricsText(const std::vector<directionResult>& results) {
  std::string out;
  // One metric: its help and type, then a sample for each result `value`
  // answers for.
  const auto metric = [&](std::string_view name, std::string_view help,
                          const std::function<std::optional<std::string>(const directionResult&)>& value,
                          bool withReason = false) {
    // Gathered before the header is written, so that a metric without samples leaves no HELP and
    // TYPE lines behind, as failure_info does when both directions passed.
    std::string samples;
    for (const auto& r : results) {
      const auto v = value(r);
      if (!v) continue;
      samples += std::string(name) + "{direction=\"" + labelValue(r.direction) + "\"";
      if (withReason) samples += ",reason=\"" + labelValue(r.reason) + "\"";
      samples += "} " + *v + "\n";
    }
    if (samples.empty()) return;
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out += "# TYPE " + std::string(name) + " gauge\n";
    out += samples;
  };
  using opt = std::optional<std::string>;
  metric("kestrix_speedtest_success", "Whether the latest test in this direction succeeded (1) or failed (0).",
         [](const directionResult& r) -> opt { return r.ok ? "1" : "0"; });
  metric("kestrix_speedtest_last_run_timestamp_seconds", "When the latest test in this direction ended.",
         [](const directionResult& r) -> opt { return number(r.finishedAt); });
  metric("kestrix_speedtest_last_success_timestamp_seconds", "When the latest successful test in this direction ended.",
         [](const directionResult& r) -> opt {
           if (!r.lastSuccess) return std::nullopt;
           return number(*r.lastSuccess);
         });
  metric("kestrix_speedtest_throughput_bytes_per_second", "Throughput of the latest successful test.",
         [](const directionResult& r) -> opt {
           // After a failure the sample is left out, here and in the three metrics below, so zeros
           // are not taken for measured figures.
           if (!r.ok) return std::nullopt;
           // 125000000 bytes in 10 seconds give 12500000. A record with zero seconds gives 0
           // instead of a division by zero.
           return number(r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds : 0.0);
         });
  metric("kestrix_speedtest_transferred_bytes", "Bytes counted in the latest successful test.",
         [](const directionResult& r) -> opt {
           if (!r.ok) return std::nullopt;
           return std::to_string(r.bytes);
         });
  metric("kestrix_speedtest_duration_seconds", "Length of the latest successful test's measurement.",
         [](const directionResult& r) -> opt {
           if (!r.ok) return std::nullopt;
           return number(r.seconds);
         });
  metric("kestrix_speedtest_connections", "Connections that took part in the latest successful test.",
         [](const directionResult& r) -> opt {
           if (!r.ok) return std::nullopt;
           return std::to_string(r.connections);
         });
  metric("kestrix_speedtest_failure_info", "Why the latest test in this direction failed.",
         [](const directionResult& r) -> opt {
           // The sample's value is a constant 1; the information is in the reason label, which the
           // last argument switches on.
           if (r.ok) return std::nullopt;
           return "1";
         },
         true);
  return out;
}

}  // namespace kst
