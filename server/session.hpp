// One client connection: reads its requests one after another and answers
// them, on a strand of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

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
};

// A connection is served, or, when there is no room for it, told so with a
// 503 to its first request and closed.
enum class purpose { serve, refuse };

// Serves an accepted socket (whose executor is its strand) until the client
// leaves, the connection idles out or the service stops it. `peer` names the
// client in the log. A TLS connection keeps its context for its whole life,
// whatever a reload puts in place meanwhile.
void servePlain(boost::asio::ip::tcp::socket socket, connections::ticket ticket,
                const sessionSettings& settings, std::string peer, purpose why = purpose::serve);
void serveTls(boost::asio::ip::tcp::socket socket,
              std::shared_ptr<boost::asio::ssl::context> context, connections::ticket ticket,
              const sessionSettings& settings, std::string peer, purpose why = purpose::serve);

}  // namespace kst::server
