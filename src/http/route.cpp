/*
 * Decides which host and port to dial for a request. routeFor() first fills in a direct route,
 * which a zone or the lack of a proxy leaves direct; a proxy replaces the dial fields but not the
 * service's host, port and authority. key() turns the result into the string by which connections
 * are told apart.
 */
#include "http/route.hpp"

#include <charconv>

#include <boost/url/scheme.hpp>

#include "http/message.hpp"
#include "http/client_errors.hpp"
#include "http/zone_errors.hpp"

namespace kst {

namespace urls = boost::urls;

namespace {

// The URL's port, or the default of `scheme`; empty when the port is not a
// number from 1 to 65535 (Boost.URL's port_number() wraps larger ones).
std::string portOf(urls::url_view u, urls::scheme scheme) {
  const std::string_view written = u.port();
  if (written.empty()) return scheme == urls::scheme::https ? "443" : "80";
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), value);
  // The whole text must be digits, and a number too large for unsigned comes back as an error.
  // Writing the value anew drops leading zeros, so "0443" and "443" give the same key.
  if (ec != std::errc() || end != written.data() + written.size() || value == 0 || value > 65535) return {};
  return std::to_string(value);
}

std::string hostOf(urls::url_view u) { return u.host_address(); }

}  // namespace

// The proxy's credentials are part of the key, so routes that differ only in them do not share a
// connection.
std::string route::key() const {
  std::string k = (tls ? "https://" : "http://") + authority;
  if (!zone.empty()) k += " on " + zone;
  if (viaProxy) k += std::string(proxyTls ? " via https " : " via http ") + dialHost + " " + dialPort + " " + proxyAuthorization;
  return k;
}

std::pair<route, error> routeFor(urls::url_view request, const proxyFunc& proxy, std::string_view zone) {
  route r;
  const auto scheme = request.scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
    return {{}, errUnsupportedScheme(request.scheme())};
  }
  r.tls = scheme == urls::scheme::https;
  // Boost.URL accepts "https:///x", whose host is empty.
  r.host = hostOf(request);
  if (r.host.empty()) return {{}, errUrlNoHost};
  r.port = portOf(request, scheme);
  if (r.port.empty()) return {{}, errInvalidPort(request.port())};
  r.authority = (request.host_type() == urls::host_type::ipv6 ? "[" + r.host + "]" : r.host) + ":" + r.port;
  r.dialHost = r.host;
  r.dialPort = r.port;
  if (!zone.empty()) {
    if (request.host_type() != urls::host_type::ipv6) return {{}, errZoneNotLinkLocal};
    // Only the dialled host carries the zone; authority was built before and stays without it.
    r.zone = zone;
    r.dialHost += "%" + r.zone;
    return {r, {}};
  }
  if (!proxy) return {r, {}};

  auto [proxyUrl, err] = proxy(request);
  if (err) return {{}, err};
  if (!proxyUrl) return {r, {}};
  const auto proxyScheme = proxyUrl->scheme_id();
  if (proxyScheme != urls::scheme::http && proxyScheme != urls::scheme::https) {
    return {{}, errUnsupportedProxyScheme(proxyUrl->scheme(), redacted(*proxyUrl))};
  }
  r.proxyTls = proxyScheme == urls::scheme::https;
  r.dialHost = hostOf(*proxyUrl);
  if (r.dialHost.empty()) return {{}, errProxyNoHost(redacted(*proxyUrl))};
  r.dialPort = portOf(*proxyUrl, proxyScheme);
  if (r.dialPort.empty()) return {{}, errInvalidProxyPort(redacted(*proxyUrl))};
  r.viaProxy = true;
  // An http service leaves tunnel false, which makes absoluteForm() true.
  r.tunnel = r.tls;
  r.proxyAuthorization = basicAuthorization(*proxyUrl);
  return {r, {}};
}

std::string basicAuthorization(urls::url_view u) {
  if (!u.has_userinfo()) return {};
  return "Basic " + base64(u.user() + ":" + u.password());
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the casts a negative char would spread its sign over the upper bits. "Man" is
    // 0x4d616e, split into 19, 22, 5 and 46: "TWFu".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and two pads, "M" becoming "TQ=="; two bytes give
    // three characters and one pad.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kst
