#include "main/config.hpp"

#include <string>

#include "main/integer.hpp"
#include "main/proxy.hpp"
#include "http/zone.hpp"

namespace kst {
namespace {

namespace urls = boost::urls;

// A service URL must be http or https and name a host. Boost.URL accepts an
// empty host ("https:///x", "http://:80") and ports of any length (and
// port_number() wraps them), so both are checked here. The request paths are
// appended to it, so a query or fragment would end up around them; user
// information would be a credential sent nowhere, so it is refused too.
bool validServiceUrl(const urls::url& parsed) {
  const auto scheme = parsed.scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return false;
  if (!parsed.has_authority() || parsed.encoded_host().empty()) return false;
  // An IPvFuture literal ("[v1.x]") is valid syntax but no address to dial.
  if (parsed.host_type() == urls::host_type::ipvfuture) return false;
  if (parsed.has_userinfo() || parsed.has_query() || parsed.has_fragment()) return false;
  if (parsed.has_port() && !parsed.port().empty()) {
    const auto port = parseInteger(parsed.port());
    if (!port || *port > 65535) return false;
  }
  return true;
}

// Why `text` is no service URL, or no error. A link-local IPv6 host may carry
// a zone (RFC 6874, "[fe80::1%25eth0]"), which must name an interface of this
// machine; what is wrong with a zone is said, since "invalid" alone would
// not tell a user who wrote "%eth0" or a missing interface what to mend.
error serviceUrlError(std::string_view text) {
  auto [zoned, zoneErr] = parseZonedUrl(text);
  if (zoneErr) return invalidUrl(zoneErr);
  if (!zoned || !validServiceUrl(zoned->url)) return errInvalidUrl;
  if (!zoned->zone.empty()) {
    if (auto err = scopeIdOf(zoned->zone).second) return invalidUrl(err);
  }
  return {};
}

}  // namespace

config defaultConfig() {
  config c;
  // Under the reserved .example domain, so that no traffic reaches a third
  // party unless the user names a service.
  c.url = "https://speedtest.kestrix.example";
  return c;
}

std::pair<config, error> configFrom(const settingLookup& lookup, proxyFunc proxy) {
  config c = defaultConfig();
  c.proxy = std::move(proxy);

  if (const auto value = lookup("KESTRIX_SPEEDTEST_CONNECTIONS")) {
    const auto n = parseInteger(*value);
    if (!n || *n < 1 || *n > maxConnections) return {std::move(c), errConnectionCount};
    c.connections = *n;
  }

  if (auto url = lookup("KESTRIX_SPEEDTEST_URL")) {
    if (auto err = serviceUrlError(*url)) return {std::move(c), err};
    // Kept as written so case and escapes reach the requests unchanged; only
    // the slashes go, since paths are appended.
    while (url->ends_with('/')) url->remove_suffix(1);
    c.url = std::string(*url);
  }

  // Exactly "1" turns it on; anything else leaves it off, without a word, so
  // that callers who never heard of it see nothing change.
  if (const auto value = lookup("KESTRIX_SPEEDTEST_LATENCY")) c.latency = *value == "1";
  return {std::move(c), {}};
}

std::pair<config, error> configFromEnv() { return configFrom(processEnvironment, environmentProxy()); }

}  // namespace kst
