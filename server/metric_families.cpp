/*
 * Turns figures already gathered into Prometheus families, and families into text. The one-value
 * families come from single(), while durationFamily() fills a histogram for each exchange itself.
 * exposition() serializes the families in the order given, and nothing is kept between calls.
 */
#include "metric_families.hpp"

#include <limits>
#include <sstream>

#include <prometheus/text_serializer.h>

namespace kst::server {

namespace {

prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  // The serializer reads the member that matches the family's type, so the value must go into that
  // one.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {metric}};
}

}  // namespace

prometheus::MetricFamily durationFamily(const std::array<durationCounts, exchangeCount>& counts) {
  prometheus::MetricFamily family{
      "kestrix_speedtest_request_duration_seconds",
      "Time from a request's first bytes to the last byte of its answer (or the connection's "
      "end), by exchange; metrics is a scrape of the metrics listener.",
      prometheus::MetricType::Histogram,
      {}};
  for (std::size_t e = 0; e < exchangeCount; ++e) {
    prometheus::ClientMetric metric;
    metric.label = {{"exchange", std::string(exchangeNames[e])}};
    auto& histogram = metric.histogram;
    // Running total over the buckets: separate counts of 3, 0 and 2 become 3, 3 and 5, since a
    // Prometheus bucket includes all the smaller ones.
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < durationBuckets; ++b) {
      below += counts[e].inBucket[b];
      // A bucket past the last bound takes +Inf, which the format requires of the final one.
      const double bound = b < durationBounds.size() ? durationBounds[b].seconds
                                                     : std::numeric_limits<double>::infinity();
      histogram.bucket.push_back({below, bound});
    }
    // Taken from the buckets rather than counted apart, so the count equals the last bucket.
    histogram.sample_count = below;
    // Prometheus wants seconds: 1,500,000,000 ns becomes 1.5.
    histogram.sample_sum = static_cast<double>(counts[e].sumNanoseconds) / 1e9;
    family.metric.push_back(std::move(metric));
  }
  return family;
}

std::vector<prometheus::MetricFamily> processFamilies(const processFigures& f) {
  using type = prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const auto add = [&](const std::optional<double>& value, const char* name, const char* help,
                       type t = type::Gauge) {
    // An unknown figure yields no family at all; a 0 would read as a measured value.
    if (value) families.push_back(single(name, help, t, *value));
  };
  add(f.cpuSeconds, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      type::Counter);
  add(f.residentBytes, "process_resident_memory_bytes", "Resident memory size in bytes.");
  add(f.virtualBytes, "process_virtual_memory_bytes", "Virtual memory size in bytes.");
  add(f.openFds, "process_open_fds", "Number of open file descriptors.");
  add(f.maxFds, "process_max_fds", "Maximum number of open file descriptors.");
  add(f.startTimeSeconds, "process_start_time_seconds",
      "Start time of the process since unix epoch in seconds.");
  return families;
}

prometheus::MetricFamily certificateFamily(std::int64_t notAfter) {
  return single("kestrix_speedtest_tls_certificate_expiry_timestamp_seconds",
                "When the TLS certificate in use expires (its notAfter), in seconds since the "
                "epoch; follows a reload.",
                prometheus::MetricType::Gauge, static_cast<double>(notAfter));
}

std::string exposition(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace kst::server
