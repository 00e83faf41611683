// The service's counters, kept in a Prometheus registry and given out in its
// text format. Counting is a relaxed atomic add per call, from any thread;
// nothing on the way of a request takes a lock after a route and status pair
// has been seen once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
 public:
  serviceMetrics();
  ~serviceMetrics();
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  void accepted();
  // `answered`: told 503, rather than closed at once.
  void refused(bool answered);
  void request(routeLabel route, unsigned status);
  void received(std::uint64_t bytes);
  void sent(std::uint64_t bytes);
  void handshakeFailed();

  // The whole registry in the Prometheus text format, with `openNow`
  // connections open.
  std::string text(std::size_t openNow) const;

 private:
  static constexpr std::size_t routes = 4;
  // The statuses the service answers with; any other is counted as well,
  // only more slowly.
  static constexpr std::array<unsigned, 9> statuses = {200, 204, 400, 404, 405,
                                                       411, 413, 431, 503};

  prometheus::Counter& requestCounter(routeLabel route, unsigned status);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge* open_;
  prometheus::Counter* accepted_;
  prometheus::Counter* refusedAnswered_;
  prometheus::Counter* refusedClosed_;
  prometheus::Counter* received_;
  prometheus::Counter* sent_;
  prometheus::Counter* handshakeFailures_;
  prometheus::Family<prometheus::Counter>* requests_;
  // Counters found once per route and status, then reused without a lock.
  std::array<std::array<std::atomic<prometheus::Counter*>, statuses.size()>, routes> known_{};
};

}  // namespace kst::server
