/*
 * Fits the connection limit to the descriptors the process may open, counting one per connection,
 * the refusal slots and a fixed reserve. raiseDescriptorLimit obtains the limit and fitConnections
 * does the arithmetic.
 */
#include "descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace kst::server {

// An eighth, held to 1 through 64: 100 gives 12, 1000 gives 64.
std::size_t refusalSlots(std::size_t maxConnections) {
  return std::clamp<std::size_t>(maxConnections / 8, 1, 64);
}

descriptorFit fitConnections(std::size_t wanted, std::size_t available) {
  const auto needed = [](std::size_t n) { return n + refusalSlots(n) + reservedDescriptors; };
  if (needed(wanted) <= available) return {wanted, {}, {}};
  if (available < needed(1)) {
    return {0, {}, "only " + std::to_string(available) +
                       " file descriptors are allowed (ulimit -n): too few to serve"};
  }
  // n + refusalSlots(n) <= available - reserved, since fewer connections
  // never need more 503 slots; and at least one fits, checked above.
  std::size_t n = available - reservedDescriptors - 1;
  // With 100 available, 35 less 4 slots is 31, needing 31 + 3 + 64 = 98; with 66, 1 less 1 is
  // raised to 1.
  n = std::max<std::size_t>(n - refusalSlots(n), 1);
  return {n,
          "only " + std::to_string(available) + " file descriptors are allowed (ulimit -n): " +
              "serving at most " + std::to_string(n) + " connections instead of " +
              std::to_string(wanted),
          {}};
}

descriptorFit raiseDescriptorLimit(std::size_t wanted) {
  rlimit limit{};
  // When the limit can't be read, the wanted count stands unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {wanted, {}, {}};
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= std::numeric_limits<std::size_t>::max()) {
    return {wanted, {}, {}};
  }
  return fitConnections(wanted, static_cast<std::size_t>(limit.rlim_cur));
}

}  // namespace kst::server
