// The accept loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "client_key.hpp"
#include "connections.hpp"
#include "proxy_intake.hpp"
#include "session.hpp"
#include "tls.hpp"

namespace kst::server {

// The slots for connections: those served, and the few that are only told
// with a 503 that there is no room.
struct connectionPools {
  connections& served;
  connections& refused;
};

// The I/O contexts connections are served on, each run by one thread.
using ioContexts = std::vector<std::unique_ptr<boost::asio::io_context>>;

// Accepts until the acceptor is closed (on its own executor), giving each
// connection a session on the next of `contexts` in turn; `tls` null means
// plain HTTP, else each connection takes the context current when it
// arrives. With `proxy`, only its trusted balancers may connect, and each
// connection counts as the client its PROXY header names. Failures to accept are reported on standard error, at most one
// line in ten seconds; refusals go to the settings' log and metrics.
// Everything referred to must outlive the loop.
boost::asio::awaitable<void> acceptConnections(const ioContexts& contexts,
                                               boost::asio::ip::tcp::acceptor& acceptor,
                                               connectionPools pools,
                                               const sessionSettings& settings,
                                               const tlsContexts* tls,
                                               const proxyIntake* proxy = nullptr);

}  // namespace kst::server
