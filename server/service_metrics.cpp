#include "service_metrics.hpp"

#include <algorithm>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace kst::server {

namespace {

constexpr const char* routeNames[] = {"latency", "download", "upload", "other"};

prometheus::Counter& plainCounter(prometheus::Registry& registry, const std::string& name,
                                  const std::string& help, const prometheus::Labels& labels = {}) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

}  // namespace

serviceMetrics::serviceMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  open_ = &prometheus::BuildGauge()
               .Name("kestrix_speedtest_connections_open")
               .Help("Connections being served.")
               .Register(r)
               .Add({});
  accepted_ = &plainCounter(r, "kestrix_speedtest_connections_accepted_total",
                            "Connections admitted to be served.");
  auto& refused = prometheus::BuildCounter()
                      .Name("kestrix_speedtest_connections_refused_total")
                      .Help("Connections refused for want of room, answered 503 or closed at once.")
                      .Register(r);
  refusedAnswered_ = &refused.Add({{"answer", "503"}});
  refusedClosed_ = &refused.Add({{"answer", "none"}});
  requests_ = &prometheus::BuildCounter()
                   .Name("kestrix_speedtest_requests_total")
                   .Help("Requests answered, by route and status.")
                   .Register(r);
  received_ = &plainCounter(r, "kestrix_speedtest_received_bytes_total",
                            "Request bytes received, headers included.");
  sent_ = &plainCounter(r, "kestrix_speedtest_sent_bytes_total",
                        "Response bytes sent, headers included.");
  handshakeFailures_ = &plainCounter(r, "kestrix_speedtest_tls_handshake_failures_total",
                                     "TLS handshakes that failed.");
}

serviceMetrics::~serviceMetrics() = default;

void serviceMetrics::accepted() { accepted_->Increment(); }

void serviceMetrics::refused(bool answered) {
  (answered ? refusedAnswered_ : refusedClosed_)->Increment();
}

prometheus::Counter& serviceMetrics::requestCounter(routeLabel route, unsigned status) {
  const auto labels = prometheus::Labels{{"route", routeNames[static_cast<std::size_t>(route)]},
                                         {"status", std::to_string(status)}};
  const auto known = std::find(statuses.begin(), statuses.end(), status);
  if (known == statuses.end()) return requests_->Add(labels);
  auto& slot = known_[static_cast<std::size_t>(route)][static_cast<std::size_t>(known - statuses.begin())];
  if (auto* counter = slot.load(std::memory_order_acquire)) return *counter;
  // Add() gives the same counter for the same labels: a race only looks it
  // up twice.
  auto& counter = requests_->Add(labels);
  slot.store(&counter, std::memory_order_release);
  return counter;
}

void serviceMetrics::request(routeLabel route, unsigned status) {
  requestCounter(route, status).Increment();
}

void serviceMetrics::received(std::uint64_t bytes) {
  received_->Increment(static_cast<double>(bytes));
}

void serviceMetrics::sent(std::uint64_t bytes) { sent_->Increment(static_cast<double>(bytes)); }

void serviceMetrics::handshakeFailed() { handshakeFailures_->Increment(); }

std::string serviceMetrics::text(std::size_t openNow) const {
  open_->Set(static_cast<double>(openNow));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace kst::server
