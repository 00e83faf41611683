// The run configuration: built-in defaults and the program's environment
// variables. A plain value, copied into the run and every worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "speedtest/runtime/clock.hpp"
#include "speedtest/runtime/error.hpp"

namespace kst {

// What the proxy selection says about one request: a proxy URL, none, or an
// error.
struct proxyChoice {
  std::optional<boost::urls::url> proxy;
  error err;
};

// Chooses the proxy for a request, given the request's URL.
using proxyFunc = std::function<proxyChoice(const boost::urls::url_view& request)>;

// Custom TLS client settings. No configuration the program builds sets them:
// absent means the platform's defaults (verify the chain against the system's
// roots and the name against the URL's host).
struct tlsSettings {};

inline constexpr std::int64_t maxConnections = 16;

// The two configuration errors.
inline const error errConnectionCount{"connection count must be 1.." +
                                      std::to_string(maxConnections)};
inline const error errInvalidUrl{"invalid speed test URL"};

struct config {
  std::string url;                  // base URL of the service, never ending in "/"
  std::optional<tlsSettings> tls;
  std::int64_t connections = 8;
  duration warmup = std::chrono::seconds(6);
  duration window = std::chrono::seconds(5);
  duration drain = std::chrono::seconds(3);
  proxyFunc proxy;                  // empty in defaultConfig
};

// The built-in defaults; holds no proxy function.
config defaultConfig();

// The configuration from KESTRIX_SPEEDTEST_CONNECTIONS, KESTRIX_SPEEDTEST_URL
// and the proxy variables. With an error the record is not to be used.
std::pair<config, error> configFromEnv();

}  // namespace kst
