/*
 * Keeps two limits on a connection, a deadline that progress pushes back and a byte count per rate
 * window, and compares both with the time passed in. Both moved() and delivered() feed the same
 * count and deadline.
 */
#include "progress_watch.hpp"

#include <algorithm>

namespace kst::server {

namespace {

std::chrono::milliseconds firstRequestTime(const progressLimits& l, bool refused) {
  auto limit = l.idle;
  if (l.firstRequest.count() > 0) limit = std::min(limit, l.firstRequest);
  if (refused) limit = std::min(limit, refusalTime);
  return limit;
}

}  // namespace

progressWatch::progressWatch(const progressLimits& limits, bool refused, clock::time_point now)
    : limits_(limits), deadline_(now + firstRequestTime(limits, refused)) {}

bool progressWatch::transferStarts(clock::time_point now) {
  if (limits_.minRate == 0 || limits_.rateWindow.count() <= 0) return false;
  transferring_ = true;
  moved_ = 0;
  windowEnd_ = now + limits_.rateWindow;
  return true;
}

void progressWatch::delivered(std::uint64_t acked, clock::time_point now) {
  if (counted_ && acked > acked_) moved(acked - acked_, now);
  // A count that is lower than or equal to the last one changes nothing, so no byte is credited
  // twice.
  if (!counted_ || acked > acked_) acked_ = acked;
  counted_ = true;
}

progressWatch::clock::duration progressWatch::samplePeriod() const {
  constexpr std::chrono::milliseconds most{500}, least{1};
  // An idle time of 1 s gives 250 ms, and 30 s is capped at 500 ms. The lower bound keeps the
  // period from being zero, which would make a check due at once every time.
  return std::clamp<clock::duration>(limits_.idle / 4, least, most);
}

progressWatch::clock::time_point progressWatch::nextCheck() const {
  auto next = transferring_ ? std::min(deadline_, windowEnd_) : deadline_;
  if (watching_) next = std::min(next, sampled_ + samplePeriod());
  return next;
}

progressWatch::verdict progressWatch::check(clock::time_point now) {
  if (watching_ && now >= sampled_ + samplePeriod()) sampled_ = now;
  if (now >= deadline_) return verdict::stalled;
  if (!transferring_ || now < windowEnd_) return verdict::keep;
  if (moved_ < floor()) return verdict::slow;
  moved_ = 0;
  windowEnd_ = now + limits_.rateWindow;
  return verdict::keep;
}

std::uint64_t progressWatch::floor() const {
  // The window is in milliseconds, hence the division: 4096 bytes a second over 10000 ms is 40960
  // bytes.
  return limits_.minRate * static_cast<std::uint64_t>(limits_.rateWindow.count()) / 1000;
}

}  // namespace kst::server
