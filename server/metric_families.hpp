// The metrics the service computes at scrape time rather than counts in the
// registry, built as families for the text format, and the text format
// itself. Plain functions of their inputs, without any I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "process_stats.hpp"
#include "request_durations.hpp"

namespace kst::server {

// kestrix_speedtest_request_duration_seconds: one histogram per exchange,
// every exchange present, with cumulative buckets as Prometheus reads them.
prometheus::MetricFamily durationFamily(const std::array<durationCounts, exchangeCount>& counts);

// process_cpu_seconds_total and the other process_* metrics, named as the
// Prometheus client libraries name them; the unknown ones left out.
std::vector<prometheus::MetricFamily> processFamilies(const processFigures& figures);

// kestrix_speedtest_tls_certificate_expiry_timestamp_seconds.
prometheus::MetricFamily certificateFamily(std::int64_t notAfter);

// The families in the Prometheus text format (version 0.0.4).
std::string exposition(const std::vector<prometheus::MetricFamily>& families);

}  // namespace kst::server
