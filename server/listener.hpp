// The accept loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connections.hpp"
#include "session.hpp"

namespace kst::server {

// Accepts until the acceptor is closed (on its own executor), giving each
// connection a strand and a session; `tls` null means plain HTTP. Everything
// referred to must outlive the loop.
boost::asio::awaitable<void> acceptConnections(boost::asio::io_context& context,
                                               boost::asio::ip::tcp::acceptor& acceptor,
                                               connections& open, const sessionSettings& settings,
                                               boost::asio::ssl::context* tls);

}  // namespace kst::server
