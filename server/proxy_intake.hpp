// Taking a connection's PROXY header off its socket, before any TLS or HTTP.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "address_block.hpp"
#include "connections.hpp"
#include "session.hpp"

namespace kst::server {

// What the accept loop needs when every connection starts with a PROXY
// header. Both outlive the loop and the connections it starts.
struct proxyIntake {
  std::span<const addressBlock> trusted;  // who may send the header
  // Connections whose header has not arrived yet: the service stops them
  // with the rest.
  connections& waiting;
};

// Reads exactly the header, so that what follows stays on the socket for
// the session, within `within`. The client's endpoint (the socket's own peer
// when the header names none); none, with `why` set, when the header is
// wrong or late or the connection ends first.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> takeProxyHeader(
    plainSocket& socket, const boost::asio::ip::tcp::endpoint& peer,
    std::chrono::milliseconds within, std::string& why);

}  // namespace kst::server
