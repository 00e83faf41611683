// One client connection: reads its requests one after another and answers
// them, on the one thread that runs its I/O context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "address_block.hpp"
#include "connections.hpp"
#include "service_log.hpp"
#include "service_metrics.hpp"

namespace kst::server {

// What every connection reads and nothing writes; the service owns it and
// outlives its connections.
struct sessionSettings {
  std::span<const char> payload;  // download bodies are slices of it
  std::string basePath;
  std::uint64_t maxDownload = 0;
  std::uint64_t maxUpload = 0;
  std::chrono::milliseconds idleTimeout{0};
  std::chrono::milliseconds requestTimeout{0};  // for the first request
  std::uint64_t minRate = 0;                    // bytes a second; 0: no floor
  std::chrono::milliseconds rateWindow{0};
  std::chrono::seconds retryAfter{0};
  // Where events go; both outlive every connection.
  serviceLog* log = nullptr;
  serviceMetrics* metrics = nullptr;
  // Reverse proxies whose Forwarded or X-Forwarded-For the access log takes.
  std::span<const addressBlock> trustedProxies;
  bool page = true;  // serve the browser page beside the exchanges
};

// A connection is served, or, when there is no room for it, told so with a
// 503 to its first request and closed.
enum class purpose { serve, refuse };

// A socket bound to an I/O context's own executor: a connection's handlers
// need no strand when one thread runs that context, and no polymorphic
// executor stands between a request and its completions.
using plainSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves an accepted socket until the client leaves, the connection idles
// out or the service stops it. The socket's I/O context must be run by one
// thread at a time. `peer` names the client in the log. A TLS connection
// keeps its context for its whole life, whatever a reload puts in place
// meanwhile.
void servePlain(plainSocket socket, connections::ticket ticket, const sessionSettings& settings,
                std::string peer, purpose why = purpose::serve);
void serveTls(plainSocket socket, std::shared_ptr<boost::asio::ssl::context> context,
              connections::ticket ticket, const sessionSettings& settings, std::string peer,
              purpose why = purpose::serve);

// The same for a socket whose executor is any executor of an io_context (a
// strand of it, say): the connection moves to the context's own executor.
// A socket of any other executor is closed.
void servePlain(boost::asio::ip::tcp::socket socket, connections::ticket ticket,
                const sessionSettings& settings, std::string peer, purpose why = purpose::serve);

}  // namespace kst::server
