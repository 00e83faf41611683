/*
 * Counts what the service does and renders it as text for a scrape. Connection events, handshake
 * failures and unusual requests increment registry counters at once, while bytes, the listed
 * statuses and durations gather in atomics spread over shards. text() brings the two together: it
 * moves the shards' growth into the registry, takes a snapshot of it, and appends the families
 * that are built afresh for each scrape.
 */
#include "service_metrics.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metric_families.hpp"
#include "process_stats.hpp"

namespace kst::server {

namespace {

// Indexed by the numeric value of routeLabel, so the order must follow the enumerators. The
// strings are label values in the output; changing one starts a new series.
constexpr const char* routeNames[] = {"latency", "download", "upload", "other"};
// By refusalReason.
constexpr const char* refusalNames[] = {"max_connections", "max_per_address", "stopping",
                                        "untrusted_source", "proxy_header"};

// Registers a family with a single series. The registry owns the counter, so the reference stays
// good for as long as the registry lives, and the series shows 0 before its first event.
prometheus::Counter& plainCounter(prometheus::Registry& registry, const std::string& name,
                                  const std::string& help, const prometheus::Labels& labels = {}) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

}  // namespace

serviceMetrics::serviceMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  // The shards keep this address, so the object has to stay where it was built.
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
  auto& evicted = prometheus::BuildCounter()
                      .Name("kestrix_speedtest_connections_evicted_total")
                      .Help("Connections closed to make room for another: silent ones had sent "
                            "no whole request, idle ones had waited past the grace.")
                      .Register(r);
  evictedSilent_ = &evicted.Add({{"reason", "silent"}});
  evictedIdle_ = &evicted.Add({{"reason", "idle"}});
  // Only the family is kept here: its series are added by requestCounter() when a route and status
  // pair first occurs.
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
  auto& refusals = prometheus::BuildCounter()
                       .Name("kestrix_speedtest_refusals_total")
                       .Help("Connections turned away unserved, by reason: the service held "
                             "--max-connections, the client --max-per-address, the service was "
                             "stopping, or (with --proxy-protocol) the source was not a trusted "
                             "proxy or sent no valid PROXY header in time.")
                       .Register(r);
  // refusalNames needs a name for each slot, in the enumerators' order, because refused() indexes
  // the slots by the reason's value.
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    refusals_[i] = &refusals.Add({{"reason", refusalNames[i]}});
  }
  // The information is in the labels, so the value is set once and the gauge is not kept.
  prometheus::BuildGauge()
      .Name("kestrix_speedtest_build_info")
      .Help("Always 1; the labels name the service's version and the OpenSSL it runs with.")
      .Register(r)
      .Add({{"version", KST_VERSION}, {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)}})
      .Set(1);
}

serviceMetrics::~serviceMetrics() = default;

void serviceMetrics::accepted() { accepted_->Increment(); }

// Counts one connection in two families, once by how it was answered and once by why. They must
// not be added together.
void serviceMetrics::refused(bool answered, refusalReason why) {
  (answered ? refusedAnswered_ : refusedClosed_)->Increment();
  refused(why);
}

// Counts the reason alone, leaving the 503 and closed totals untouched. The reason's value is used
// as an index unchecked.
void serviceMetrics::refused(refusalReason why) {
  refusals_[static_cast<std::size_t>(why)]->Increment();
}

void serviceMetrics::evicted(evictionReason reason) {
  (reason == evictionReason::silent ? evictedSilent_ : evictedIdle_)->Increment();
}

// Add() hands back the existing series when the labels are known and creates it otherwise, so
// calling this again does not reset a count. It builds strings and searches the family, which is
// dearer than incrementing a stored pointer.
prometheus::Counter& serviceMetrics::requestCounter(routeLabel route, unsigned status) const {
  return requests_->Add({{"route", routeNames[static_cast<std::size_t>(route)]},
                         {"status", std::to_string(status)}});
}

// Bypasses the shards. collectShards() only ever adds to the same family, so neither path
// overwrites the other's counts.
void serviceMetrics::unusualRequest(routeLabel route, unsigned status) {
  requestCounter(route, status).Increment();
}

void serviceMetrics::collectShards() const {
  // Two scrapes at once would otherwise both see the same collected totals and add the same growth
  // twice.
  std::lock_guard lock(collecting_);
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (const auto& s : shards_) {
    // Shards go on counting while they are read; what arrives after a load is picked up by the
    // next scrape.
    received += s.received_.load(std::memory_order_relaxed);
    sent += s.sent_.load(std::memory_order_relaxed);
  }
  // Adds only the growth: with 1500 received and 1000 already collected, the counter rises by 500.
  // Subtracting as integers keeps small steps exact even when totals are large. The shard totals
  // must never fall, or the unsigned difference becomes enormous.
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
      // Recorded only after the increment, for this pair alone, so the next scrape starts from
      // here.
      collected = total;
    }
  }
}

void serviceMetrics::handshakeFailed() { handshakeFailures_->Increment(); }

std::string serviceMetrics::text(const scrapeFacts& facts) const {
  // The gauge and the shards have to be brought up to date before Collect(), which copies the
  // values as they stand; later changes would miss this scrape.
  open_->Set(static_cast<double>(facts.openNow));
  collectShards();
  auto families = registry_->Collect();
  // Durations stay out of the registry: they are summed from zero on each call, so they need no
  // collected baseline and no lock.
  std::array<durationCounts, exchangeCount> durations{};
  for (const auto& s : shards_) {
    for (std::size_t e = 0; e < exchangeCount; ++e) {
      for (std::size_t b = 0; b < durationBuckets; ++b) {
        durations[e].inBucket[b] += s.durations_[e][b].load(std::memory_order_relaxed);
      }
      durations[e].sumNanoseconds += s.durationSums_[e].load(std::memory_order_relaxed);
    }
  }
  families.push_back(durationFamily(durations));
  // Without an expiry time the family is left out, not reported as 0.
  if (facts.certificateNotAfter) families.push_back(certificateFamily(*facts.certificateNotAfter));
  for (auto& f : processFamilies(figuresOf(readProcess()))) families.push_back(std::move(f));
  return exposition(families);
}

}  // namespace kst::server
