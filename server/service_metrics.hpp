// The service's counters, given out in the Prometheus text format. The
// per-request counts and durations are relaxed atomic adds on the shard of
// the thread that serves the request, so that the I/O threads never write
// the same cache line; a scrape sums the shards. Events per connection go to the
// registry at once; the process's figures and the certificate's expiry are
// read at the scrape.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admission.hpp"
#include "request_durations.hpp"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace kst::server {

// The route label of a request; `other` is everything not an exchange,
// malformed requests and 503s included.
enum class routeLabel : std::uint8_t { latency, download, upload, other };

class serviceMetrics {
  static constexpr std::size_t routes = 4;
  // The statuses the service answers with; any other is counted as well,
  // only more slowly.
  static constexpr std::array<unsigned, 9> statuses = {200, 204, 400, 404, 405,
                                                       411, 413, 431, 503};

 public:
  // Where a connection counts its requests and bytes; many connections share
  // one, from any thread.
  class alignas(64) shard {
   public:
    void request(routeLabel route, unsigned status) noexcept {
      if (auto* slot = slotOf(route, status)) {
        slot->fetch_add(1, std::memory_order_relaxed);
      } else {
        owner_->unusualRequest(route, status);
      }
    }
    void received(std::uint64_t bytes) noexcept { received_.fetch_add(bytes, std::memory_order_relaxed); }
    void sent(std::uint64_t bytes) noexcept { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    // An answered request of `exchange` took `d`.
    void took(exchangeLabel exchange, std::chrono::nanoseconds d) noexcept {
      const auto e = static_cast<std::size_t>(exchange);
      durations_[e][bucketOf(d)].fetch_add(1, std::memory_order_relaxed);
      durationSums_[e].fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)),
                                 std::memory_order_relaxed);
    }

   private:
    friend class serviceMetrics;
    std::atomic<std::uint64_t>* slotOf(routeLabel route, unsigned status) noexcept {
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (statuses[i] == status) return &requests_[static_cast<std::size_t>(route)][i];
      }
      return nullptr;
    }
    serviceMetrics* owner_ = nullptr;
    std::array<std::array<std::atomic<std::uint64_t>, statuses.size()>, routes> requests_{};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::array<std::array<std::atomic<std::uint64_t>, durationBuckets>, exchangeCount> durations_{};
    std::array<std::atomic<std::uint64_t>, exchangeCount> durationSums_{};
  };

  // What a scrape reports beside the counts.
  struct scrapeFacts {
    std::size_t openNow = 0;  // connections open
    std::optional<std::int64_t> certificateNotAfter;  // with TLS on
  };

  serviceMetrics();
  ~serviceMetrics();
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  void accepted();
  // For want of room: `answered` told 503, rather than closed at once.
  void refused(bool answered, refusalReason why);
  // Closed unanswered, for the PROXY header's sake.
  void refused(refusalReason why);
  // A connection closed to make room for another.
  void evicted(evictionReason reason);
  void handshakeFailed();
  // The calling thread's shard: each thread takes one in turn the first
  // time it counts, so threads share one only when there are more threads
  // than shards.
  shard& local() noexcept {
    thread_local const std::size_t mine = threadsSeen_.fetch_add(1, std::memory_order_relaxed) % shards;
    return shards_[mine];
  }

  // A scrape answered in `d`, from its request to its last byte.
  void scraped(std::chrono::nanoseconds d) noexcept { local().took(exchangeLabel::metrics, d); }

  // Everything in the Prometheus text format.
  std::string text(const scrapeFacts& facts) const;

 private:
  static constexpr std::size_t shards = 16;

  // A status outside `statuses`, counted in the registry at once.
  void unusualRequest(routeLabel route, unsigned status);
  prometheus::Counter& requestCounter(routeLabel route, unsigned status) const;
  // Adds what the shards counted since the last call to the registry.
  void collectShards() const;

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* open_;
  prometheus::Counter* accepted_;
  prometheus::Counter* refusedAnswered_;
  prometheus::Counter* refusedClosed_;
  prometheus::Counter* evictedSilent_;
  prometheus::Counter* evictedIdle_;
  prometheus::Counter* received_;
  prometheus::Counter* sent_;
  prometheus::Counter* handshakeFailures_;
  std::array<prometheus::Counter*, 5> refusals_{};  // by refusalReason
  prometheus::Family<prometheus::Counter>* requests_;
  std::array<shard, shards> shards_;
  // Threads that have taken a shard, in any instance.
  static inline std::atomic<std::size_t> threadsSeen_{0};
  // What the registry holds of the shards' counts so far; scrapes may come
  // at once, so they take turns.
  mutable std::mutex collecting_;
  mutable std::array<std::array<std::uint64_t, statuses.size()>, routes> requestsCollected_{};
  mutable std::uint64_t receivedCollected_ = 0;
  mutable std::uint64_t sentCollected_ = 0;
};

}  // namespace kst::server
