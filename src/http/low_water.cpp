#include "http/low_water.hpp"

#include <algorithm>
#include <bit>

namespace kst {

namespace {
constexpr std::uint64_t smallest = 4 * 1024;
constexpr std::uint64_t largest = 64 * 1024;
constexpr double gatherNs = 1e6;  // about a millisecond of the pace
}  // namespace

std::size_t lowWater(std::uint64_t bytes, duration over, std::uint64_t certain) noexcept {
  const std::int64_t ns = over.count();
  if (ns <= 0 || bytes == 0) return 1;
  // In floating point: neither a long pause nor a large count may overflow.
  const double perMs = static_cast<double>(bytes) * gatherNs / static_cast<double>(ns);
  const std::uint64_t paced = perMs >= static_cast<double>(largest) ? largest : static_cast<std::uint64_t>(perMs);
  const std::uint64_t want = std::min(paced, certain);
  if (want < smallest) return 1;
  // Powers of two, so that a steady pace keeps one value and the socket
  // option is seldom set again.
  return static_cast<std::size_t>(std::bit_floor(want));
}

}  // namespace kst
