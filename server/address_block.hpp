// A block of addresses written ADDRESS/BITS (or one address), such as the
// load balancers whose word on a client's address the service takes.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace kst::server {

class addressBlock {
 public:
  // "10.0.0.0/8", "fd00::/8", "127.0.0.1" (all 32 bits); none when it is
  // not one, or its host bits are not zero (a likely typing mistake).
  static std::optional<addressBlock> parse(std::string_view text);

  // An IPv4 address mapped into IPv6 counts as the IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

 private:
  addressBlock(boost::asio::ip::address base, unsigned bits) : base_(base), bits_(bits) {}
  boost::asio::ip::address base_;
  unsigned bits_;
};

// Whether any of `blocks` holds `address`.
bool anyContains(std::span<const addressBlock> blocks, const boost::asio::ip::address& address);

}  // namespace kst::server
