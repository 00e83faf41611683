// Every error the program's own layer makes: reading the configuration, the
// proxy rule, and writing the result record. The run's errors come from
// speedtest/ and pass through unchanged.
#pragma once

#include <string>

#include "speedtest/run_config.hpp"
#include "runtime/error.hpp"

namespace kst {

// KESTRIX_SPEEDTEST_CONNECTIONS is not an integer from 1 to maxConnections.
inline const error errConnectionCount{"connection count must be 1.." + std::to_string(maxConnections)};
// KESTRIX_SPEEDTEST_URL is not an absolute http or https URL with a host.
inline const error errInvalidUrl{"invalid speed test URL"};
// The same kind (is(errInvalidUrl) holds) when the check can say what is
// wrong: "invalid speed test URL: empty zone identifier".
inline error invalidUrl(const error& why) {
  return error::ofKind(errInvalidUrl, "invalid speed test URL: " + why.message());
}
// What an http request gets when an HTTP proxy is set in a CGI environment:
// there HTTP_PROXY may come from the client's "Proxy:" request header.
inline const error errProxyInCgi{"refusing to use HTTP_PROXY in a CGI environment (REQUEST_METHOD is set)"};
// NaN and the infinities have no JSON form.
inline const error errNonFinite{"json: unsupported non-finite number"};

}  // namespace kst
