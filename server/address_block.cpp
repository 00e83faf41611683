#include "address_block.hpp"

#include <string>

#include "decimal.hpp"

namespace kst::server {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Whether the first `bits` bits of `a` and `b` (of one length) agree.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits < 8 ? bits : 8;
    // For 12 bits, the first byte is compared under 0xFF and the second under 0xF0; zero bits
    // match everything.
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool samePrefix(const ip::address& a, const ip::address& b, unsigned bits) {
  // Even a /0 block matches only its own family.
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return samePrefix(a.to_v4().to_bytes(), b.to_v4().to_bytes(), bits);
  return samePrefix(a.to_v6().to_bytes(), b.to_v6().to_bytes(), bits);
}

template <class Bytes>
bool hostBitsZero(const Bytes& b, unsigned bits) {
  for (std::size_t i = bits; i < b.size() * 8; ++i) {
    if (b[i / 8] & (0x80u >> (i % 8))) return false;
  }
  return true;
}

}  // namespace

std::optional<addressBlock> addressBlock::parse(std::string_view text) {
  const auto slash = text.find('/');
  boost::system::error_code ec;
  const auto base = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const unsigned width = base.is_v4() ? 32 : 128;
  // Without a slash the block is that single address.
  unsigned bits = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto value = digits.size() <= 3 ? parseDecimal(digits) : std::nullopt;
    if (!value || *value > width) return std::nullopt;
    bits = static_cast<unsigned>(*value);
  }
  // Host bits set are most likely a mistake in the prefix length.
  const bool hostBitsClear = base.is_v4() ? hostBitsZero(base.to_v4().to_bytes(), bits)
                                          : hostBitsZero(base.to_v6().to_bytes(), bits);
  if (!hostBitsClear) return std::nullopt;
  return addressBlock(base, bits);
}

bool addressBlock::contains(const ip::address& address) const {
  return samePrefix(base_, unmapped(address), bits_);
}

bool anyContains(std::span<const addressBlock> blocks, const ip::address& address) {
  for (const auto& block : blocks) {
    if (block.contains(address)) return true;
  }
  return false;
}

}  // namespace kst::server
