// Where every request of a run goes, decided once from the service's base
// URL: the parsed base URL that each exchange appends its path to, and the
// route the client takes for all of them. The proxy rule is asked once, about
// the base URL. Whether the run speaks TLS, may go through a proxy, and has
// its kernel counts scaled for TLS are all read from this one answer.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "http/route.hpp"
#include "runtime/error.hpp"
#include "speedtest/run_config.hpp"

namespace kst {

struct serviceRoute {
  // The base URL, never ending in "/", without the zone of a link-local host
  // (the route carries it); none when it does not parse.
  std::optional<boost::urls::url> base;
  // The route of every request, or why there is none: the base URL's, or the
  // proxy rule's failure. Every exchange fails with that error.
  std::pair<route, error> to;
  // A proxy rule was there to ask.
  bool ruled = false;
};

// The route of `cfg.url` under `cfg.proxy`.
serviceRoute serviceRouteFor(const config& cfg);

// The same, shared by the run's workers.
std::shared_ptr<const serviceRoute> sharedRouteFor(const config& cfg);

// True when the proxy rule names a proxy for the base URL, fails, or cannot
// be asked because the base URL has no route; false without a rule.
bool viaProxy(const serviceRoute& r);

// True for an https service, or an https proxy that carries the requests:
// the run then needs the trusted roots. False without a route.
bool speaksTls(const serviceRoute& r);

// True when the connection to the service itself speaks TLS (its scheme, in
// any letter case, is https): the kernel's counts then carry TLS's record
// overhead, which is taken off. False without a route.
bool tlsScaled(const serviceRoute& r);

// The URL of an exchange: the base URL followed by `path` ("/down") and, when
// given, `query` ("bytes=65536"). The base URL has no query or fragment (the
// configuration refuses them).
boost::urls::url requestUrl(const boost::urls::url& base, std::string_view path, std::string_view query = {});

}  // namespace kst
