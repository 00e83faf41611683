// The service's settings and the command line that sets them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kst::server {

inline constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;

struct options {
  std::string listen = "127.0.0.1";  // an IPv4 or IPv6 address literal
  unsigned short port = 8080;        // 0 asks the system for a free port
  std::string tlsCert;               // PEM files; both set means https
  std::string tlsKey;
  std::string basePath;              // "" or "/prefix" without a trailing slash
  unsigned threads = 2;
  std::uint64_t maxDownload = gibibyte;
  std::uint64_t maxUpload = gibibyte;
  // A connection that makes no progress for this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::size_t maxConnections = 256;
  // Connections one source address (an IPv6 /64) may hold at once.
  std::size_t maxPerAddress = 32;
  // The first request of a connection, TLS handshake included, must arrive
  // whole within this; later requests wait up to the idle time.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A body or download slower than this many bytes a second, averaged over
  // each rate window, is cut; 0 never cuts.
  std::uint64_t minRate = 4096;
  std::chrono::milliseconds rateWindow = std::chrono::seconds(10);
  // What a 503 tells the client to wait before trying again.
  std::chrono::seconds retryAfter{5};
  // One line per request on standard error.
  bool accessLog = false;
  // Where GET /metrics is served; empty: nowhere.
  std::string metricsListen;
  unsigned short metricsPort = 0;

  bool tls() const noexcept { return !tlsCert.empty(); }
  bool metrics() const noexcept { return !metricsListen.empty(); }
};

struct parsedOptions {
  options opts;
  bool help = false;
  bool version = false;
  std::string error;  // non-empty when the command line is wrong
};

// Reads the arguments after the program name. Accepts "--name value" and
// "--name=value".
parsedOptions parseOptions(std::span<const std::string_view> args);

// The --help text.
std::string usage();

}  // namespace kst::server
