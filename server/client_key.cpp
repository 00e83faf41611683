#include "client_key.hpp"

#include <algorithm>

namespace kst::server {

std::string addressKey(const boost::asio::ip::address& address, unsigned v6PrefixBits) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto bytes = ip::make_address_v4(ip::v4_mapped, v6).to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  // The prefix's whole bytes, its last partial byte masked, and a mark that
  // keeps a 32-bit prefix from equalling an IPv4 key.
  const auto bytes = v6.to_bytes();
  const unsigned bits = std::min(v6PrefixBits, 128u);
  std::string key(bytes.begin(), bytes.begin() + (bits + 7) / 8);
  if (bits % 8 != 0) key.back() = static_cast<char>(key.back() & (0xff << (8 - bits % 8)));
  key.push_back('6');
  return key;
}

}  // namespace kst::server
