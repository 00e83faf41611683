// The service's settings and the command line that sets them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address_block.hpp"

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
  // Connections one client (an IPv4 address, an IPv6 /56) may hold at once:
  // enough for four tests of 16 connections from behind one NAT.
  std::size_t maxPerAddress = 64;
  // How long a connection waits for its next request before it may make
  // room for another: longer than any pause between the requests of a test.
  std::chrono::milliseconds idleGrace = std::chrono::seconds(10);
  // The first request of a connection, TLS handshake included, must arrive
  // whole within this; later requests wait up to the idle time.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A body or download slower than this many bytes a second, averaged over
  // each rate window, is cut; 0 never cuts.
  std::uint64_t minRate = 4096;
  std::chrono::milliseconds rateWindow = std::chrono::seconds(10);
  // What a 503 tells the client to wait before trying again.
  std::chrono::seconds retryAfter{5};
  // On SIGTERM or SIGINT, how long the connections open may go on: a whole
  // test fits in the default.
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(15);
  // One line per request on standard error.
  bool accessLog = false;
  // The browser page at basePath + "/".
  bool page = true;
  // Where GET /metrics is served; empty: nowhere.
  std::string metricsListen;
  unsigned short metricsPort = 0;

  // Every connection starts with a PROXY header (version 1 or 2) naming the
  // client; it comes from a trusted proxy, else the connection is closed.
  bool proxyProtocol = false;
  // The balancers and reverse proxies whose word on the client's address
  // (a PROXY header, Forwarded, X-Forwarded-For) is taken.
  std::vector<addressBlock> trustedProxies;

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
