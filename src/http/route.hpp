// Where a request's bytes go: straight to the service, to a proxy that
// forwards absolute-form requests, or through a proxy's CONNECT tunnel; the
// proxy spoken to in the clear (http://) or over TLS (https://). Plain data,
// decided before any I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url_view.hpp>

#include "http/proxy_choice.hpp"
#include "runtime/error.hpp"

namespace kst {

struct route {
  bool tls = false;              // TLS with the service
  std::string host;              // the service's host: a name or an address without brackets
  std::string port;              // the service's port; the scheme's default when the URL has none
  std::string authority;         // host:port as a CONNECT request names it ("[::1]:443")
  std::string zone;              // the link-local host's zone ("eth0"), or empty; never sent
  bool viaProxy = false;
  bool tunnel = false;           // CONNECT through the proxy (https through a proxy)
  bool proxyTls = false;         // TLS with the proxy (an https:// proxy), before anything else
  std::string dialHost;          // where the TCP connection goes: the service ("fe80::1%eth0" with a
                                 // zone) or the proxy
  std::string dialPort;          // for a proxy without a port: 80, or 443 with TLS
  std::string proxyAuthorization;  // "Basic ...", or empty for none

  // Whether requests on this route send the absolute URL as their target.
  bool absoluteForm() const { return viaProxy && !tunnel; }
  // Connections dialled for routes with equal keys are interchangeable.
  std::string key() const;
};

// The route of a request to `request` under the proxy choice of `proxy` (empty
// means always direct). Errors name no password. A `zone` (see zone.hpp)
// belongs to the request's IPv6 host; such a request goes direct without
// asking `proxy`: the zone names a link of this machine, which a proxy has no
// way to reach.
std::pair<route, error> routeFor(boost::urls::url_view request, const proxyFunc& proxy, std::string_view zone = {});

// "Basic " and the base64 of "user:password", both percent-decoded from the
// URL's user information; empty when the URL has none.
std::string basicAuthorization(boost::urls::url_view u);

std::string base64(std::string_view bytes);

}  // namespace kst
