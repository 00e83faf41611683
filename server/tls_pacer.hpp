// How much of a download body one TLS record carries, and the pace that
// decides it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kst::server {

// A reader sees nothing of a record until all of it has arrived, so one that
// stops reading at some instant (a timed measurement) misses, on average,
// half a record per connection; each record also costs its framing (22 bytes
// or more). On a fast connection the framing matters more, on a slow one the
// half record: the record size balances the two for a connection delivering
// `bytesPerSecond` (0: not known yet) over a reading of a few seconds.
std::size_t tlsRecordSize(std::uint64_t bytesPerSecond);

// Sizes the records of one connection's TLS download bodies to the pace at
// which its peer acknowledges the bytes (looked at every `period`). The
// session keeps little unsent in the socket (unsentBound), so the records on
// the wire are cut at the connection's present pace, not queued long before.
// What it learns carries over to the connection's next body.
class tlsPacer {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds period{100};

  // A body starts on socket `fd`: the time since the last one, idle or not,
  // tells nothing of the pace.
  void bodyStarts(int fd, clock::time_point now);
  // The payload of the next record.
  std::size_t nextRecord(int fd, clock::time_point now);

 private:
  clock::time_point sampled_{};
  std::uint64_t acked_ = 0;
  std::size_t record_ = 0;  // 0 until the pace is known
};

}  // namespace kst::server
