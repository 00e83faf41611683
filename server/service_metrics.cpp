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
  for (auto& s : shards_) s.owner_ = this;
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

prometheus::Counter& serviceMetrics::requestCounter(routeLabel route, unsigned status) const {
  return requests_->Add({{"route", routeNames[static_cast<std::size_t>(route)]},
                         {"status", std::to_string(status)}});
}

void serviceMetrics::unusualRequest(routeLabel route, unsigned status) {
  requestCounter(route, status).Increment();
}

serviceMetrics::shard& serviceMetrics::nextShard() noexcept {
  return shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shards];
}

void serviceMetrics::collectShards() const {
  std::lock_guard lock(collecting_);
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (const auto& s : shards_) {
    received += s.received_.load(std::memory_order_relaxed);
    sent += s.sent_.load(std::memory_order_relaxed);
  }
  received_->Increment(static_cast<double>(received - receivedCollected_));
  sent_->Increment(static_cast<double>(sent - sentCollected_));
  receivedCollected_ = received;
  sentCollected_ = sent;
  for (std::size_t r = 0; r < routes; ++r) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      std::uint64_t total = 0;
      for (const auto& s : shards_) total += s.requests_[r][i].load(std::memory_order_relaxed);
      auto& collected = requestsCollected_[r][i];
      // A pair never seen has no series at all, as with a registry counted
      // directly.
      if (total == collected) continue;
      requestCounter(static_cast<routeLabel>(r), statuses[i])
          .Increment(static_cast<double>(total - collected));
      collected = total;
    }
  }
}

void serviceMetrics::handshakeFailed() { handshakeFailures_->Increment(); }

std::string serviceMetrics::text(std::size_t openNow) const {
  open_->Set(static_cast<double>(openNow));
  collectShards();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace kst::server
