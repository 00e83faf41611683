#include "speedtest/zeros.hpp"

#include <algorithm>
#include <array>

namespace kst {

namespace {
constexpr std::size_t pageSize = 65536;
// Zero-initialised static storage: never written.
const std::array<std::byte, pageSize> page{};
}  // namespace

std::span<const std::byte> zeroPage() noexcept { return {page.data(), page.size()}; }

std::span<const std::byte> zeros::take(std::size_t max) noexcept {
  const auto limit = static_cast<std::int64_t>(std::min(max, pageSize));
  const auto n = std::min(limit, left());
  left_ -= n;
  return {page.data(), static_cast<std::size_t>(n)};
}

}  // namespace kst
