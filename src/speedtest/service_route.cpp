/*
 * Resolves the configured URL into one route value that carries its own failure in to.second, so
 * the predicates check that error before reading the route's flags.
 */
#include "speedtest/service_route.hpp"

#include <string>

#include "http/zone.hpp"
#include "speedtest/exchange_errors.hpp"

namespace kst {

serviceRoute serviceRouteFor(const config& cfg) {
  serviceRoute r;
  r.ruled = static_cast<bool>(cfg.proxy);
  auto [zoned, zoneErr] = parseZonedUrl(cfg.url);
  if (!zoned) {
    r.to.second = zoneErr ? zoneErr : errInvalidRequestUrl;
    return r;
  }
  r.base = std::move(zoned->url);
  // The URL has already been moved into r.base, so the route is built from there.
  r.to = routeFor(*r.base, cfg.proxy, zoned->zone);
  return r;
}

std::shared_ptr<const serviceRoute> sharedRouteFor(const config& cfg) {
  return std::make_shared<const serviceRoute>(serviceRouteFor(cfg));
}

bool viaProxy(const serviceRoute& r) { return r.ruled && (r.to.second || r.to.first.viaProxy); }

bool speaksTls(const serviceRoute& r) { return !r.to.second && (r.to.first.tls || r.to.first.proxyTls); }

bool tlsScaled(const serviceRoute& r) { return !r.to.second && r.to.first.tls; }

boost::urls::url requestUrl(const boost::urls::url& base, std::string_view path, std::string_view query) {
  boost::urls::url u = base;
  // Joining the encoded forms keeps existing escapes: /a%20b plus /down gives /a%20b/down.
  u.set_encoded_path(std::string(base.encoded_path()) + std::string(path));
  if (!query.empty()) u.set_encoded_query(query);
  return u;
}

}  // namespace kst
