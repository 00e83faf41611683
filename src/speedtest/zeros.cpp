#include "speedtest/zeros.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kst {

namespace {
constexpr std::size_t pageSize = 65536;
// Zero-initialised static storage: never written.
const std::array<std::byte, pageSize> page{};
}  // namespace

std::span<const std::byte> zeroPage() noexcept { return {page.data(), page.size()}; }

std::pair<std::size_t, bool> zeros::read(std::span<std::byte> buf) noexcept {
  if (left <= 0) return {0, true};
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), left));
  if (n > 0) std::memset(buf.data(), 0, n);
  left -= static_cast<std::int64_t>(n);
  return {n, false};
}

std::span<const std::byte> zeros::take(std::size_t max) noexcept {
  const auto limit = std::min<std::size_t>(max, pageSize);
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(limit), std::max<std::int64_t>(left, 0)));
  left -= static_cast<std::int64_t>(n);
  return {page.data(), n};
}

}  // namespace kst
