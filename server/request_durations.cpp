#include "request_durations.hpp"

namespace kst::server {

std::size_t bucketOf(std::chrono::nanoseconds d) noexcept {
  // Few bounds, mostly short requests: a scan from the shortest ends soon.
  std::size_t i = 0;
  while (i < durationBounds.size() && d > durationBounds[i].upTo) ++i;
  return i;
}

}  // namespace kst::server
