// Which connections count as one client's for the connection limits.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace kst::server {

// The key the per-client limit and the sharing of room count by: the IPv4
// address (also when mapped into IPv6), or the prefix of an IPv6 address.
// Sites are commonly given a /56 (and each host a /64), so a client is
// counted by its /56: one holding many /64s counts as one.
inline constexpr unsigned clientPrefixBits = 56;
std::string addressKey(const boost::asio::ip::address& address,
                       unsigned v6PrefixBits = clientPrefixBits);

}  // namespace kst::server
