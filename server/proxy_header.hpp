// The PROXY protocol header (versions 1 and 2) a load balancer sends before
// a connection's first byte, naming the client it stands for. Read from
// bytes alone, so that the caller reads exactly the header off the socket
// and nothing of what follows it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace kst::server {

// Version 1 lines are at most this long, CRLF included.
inline constexpr std::size_t proxyLineLimit = 107;
// Version 2 headers longer than this (TLVs included) are refused.
inline constexpr std::size_t proxyBinaryLimit = 4096;

struct proxyHeader {
  enum class state { more, done, invalid };
  state is = state::more;
  // more: the header is at least this long; read up to it and ask again.
  // done: the header's length; the connection's own bytes follow it.
  std::size_t length = 0;
  // done: the client's address and port; none when the balancer speaks for
  // itself (LOCAL, UNKNOWN, an unspecified family), and the connection's
  // own peer stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  std::string error;  // invalid: why, in words
};

// Reads the header at the start of `bytes`, which may hold more after it.
proxyHeader readProxyHeader(std::span<const unsigned char> bytes);

}  // namespace kst::server
