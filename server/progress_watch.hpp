// When a connection is cut for making too little progress: the idle
// deadline, which every step of progress moves on, and the floor under the
// rate of a body or download, averaged over each rate window. Stepped with
// the times it is given, so its rules run without a clock or a socket; the
// session's watchdog timer wakes at nextCheck() and asks check().
//
// A download's progress is what the peer acknowledged, not what the kernel
// took: a send buffer fills in an instant whether the client reads or not,
// and then drains at the client's pace. Acknowledgements come without any
// step of the session, so while delivery is watched check() is due every
// samplePeriod() and the session hands in the peer's count (delivered())
// before it asks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kst::server {

// All a connection that is only to be refused gets to send its first request.
inline constexpr std::chrono::milliseconds refusalTime{2000};

struct progressLimits {
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds firstRequest{0};  // 0: the idle time alone
  std::uint64_t minRate = 0;                  // bytes a second; 0: no floor
  std::chrono::milliseconds rateWindow{0};
};

class progressWatch {
 public:
  using clock = std::chrono::steady_clock;

  enum class verdict {
    keep,     // nothing is due
    stalled,  // no progress before the deadline
    slow,     // a transfer moved less than the floor within a window
  };

  // A new connection starts waiting for its first request: never longer
  // than the idle time, and a connection that is only to be refused is
  // given less.
  progressWatch(const progressLimits& limits, bool refused, clock::time_point now);

  // The next step of progress must come within `d`.
  void expectWithin(clock::duration d, clock::time_point now) { deadline_ = now + d; }
  // ... within the idle time.
  void expectProgress(clock::time_point now) { expectWithin(limits_.idle, now); }

  // A body or download starts; true when it is held to a floor, which may
  // bring the next check closer.
  bool transferStarts(clock::time_point now);
  // `n` bytes of it moved: progress.
  void moved(std::size_t n, clock::time_point now) {
    moved_ += n;
    expectProgress(now);
  }
  void transferEnds() { transferring_ = false; }

  // Sampling the peer's acknowledgements starts or stops.
  void watchDelivery(bool on, clock::time_point now) {
    watching_ = on;
    sampled_ = now;
  }
  bool watchingDelivery() const { return watching_; }
  // The peer has acknowledged `acked` bytes in all: what it acknowledged
  // since the last count moved (the first count only sets the base).
  void delivered(std::uint64_t acked, clock::time_point now);
  // Often enough that a delivery is dated within a quarter of the idle
  // time, and within half a second.
  clock::duration samplePeriod() const;

  // When check() has something to decide.
  clock::time_point nextCheck() const;
  // Whether to cut the connection at `now`; when a rate window has passed
  // at the floor, the next one begins, and when a sample was due the next
  // one is scheduled.
  verdict check(clock::time_point now);

 private:
  std::uint64_t floor() const;

  progressLimits limits_;
  clock::time_point deadline_;
  bool transferring_ = false;
  std::uint64_t moved_ = 0;  // bytes moved in this rate window
  clock::time_point windowEnd_;
  bool watching_ = false;
  clock::time_point sampled_;
  bool counted_ = false;  // acked_ holds a count
  std::uint64_t acked_ = 0;
};

}  // namespace kst::server
