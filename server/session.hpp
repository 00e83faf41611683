// One client connection: reads its requests one after another and answers
// them, on a strand of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "connections.hpp"

namespace kst::server {

// What every connection reads and nothing writes; the service owns it and
// outlives its connections.
struct sessionSettings {
  std::span<const char> payload;  // download bodies are slices of it
  std::string basePath;
  std::uint64_t maxDownload = 0;
  std::uint64_t maxUpload = 0;
  std::chrono::milliseconds idleTimeout{0};
};

// Serves an accepted socket (whose executor is its strand) until the client
// leaves, the connection idles out or the service stops it.
void servePlain(boost::asio::ip::tcp::socket socket, connections::ticket ticket,
                const sessionSettings& settings);
void serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
              connections::ticket ticket, const sessionSettings& settings);

}  // namespace kst::server
