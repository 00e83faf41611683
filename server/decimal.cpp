#include "decimal.hpp"

#include <charconv>

namespace kst::server {

std::optional<std::uint64_t> parseDecimal(std::string_view text) noexcept {
  // from_chars alone would take a leading minus sign for unsigned types on
  // some libraries; insisting the first character is a digit rules it out.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kst::server
