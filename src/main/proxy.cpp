#include "main/proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>

#include "http/absolute_url.hpp"
#include "http/resolve.hpp"

namespace kst {
namespace {

namespace urls = boost::urls;

// ASCII only: host names in URLs are ASCII, and std::tolower is undefined for
// the negative chars that other bytes give.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Plain ASCII digits up to `max`; leading zeros are fine.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || value > max) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::optional<unsigned> parsePort(std::string_view text) { return parseDecimal(text, 65535); }

// An IP address; an IPv4-mapped IPv6 address counts as the IPv4 address it
// carries, so that both spellings match the same entries.
struct ipAddress {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first four

  int bits() const { return v4 ? 32 : 128; }
};

std::optional<ipAddress> parseIp(std::string_view text) {
  ipAddress out;
  if (auto v4 = urls::parse_ipv4_address(text)) {
    const auto b = v4->to_bytes();
    out.v4 = true;
    std::copy(b.begin(), b.end(), out.bytes.begin());
    return out;
  }
  if (auto v6 = urls::parse_ipv6_address(text)) {
    const auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) {
      out.v4 = true;
      std::copy(b.begin() + 12, b.end(), out.bytes.begin());
    } else {
      std::copy(b.begin(), b.end(), out.bytes.begin());
    }
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// fe80::/10 and 169.254.0.0/16: addresses that only mean something on one
// link of this machine, which a proxy elsewhere cannot reach.
bool isLinkLocal(const ipAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// Whether the first `prefix` bits of a and b agree.
bool samePrefix(const ipAddress& a, const ipAddress& b, int prefix) {
  if (a.v4 != b.v4) return false;
  const auto whole = static_cast<std::size_t>(prefix / 8);
  for (std::size_t i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// One address or CIDR range of the exclusion list. A range takes no port.
struct ipEntry {
  ipAddress addr;
  int prefix = 0;
  std::optional<unsigned> port;
};

// One host name of the exclusion list, kept as the suffix ".name".
struct nameEntry {
  std::string suffix;
  bool matchSelf = false;  // false for ".name" and "*.name": subdomains only
  std::optional<unsigned> port;
};

struct exclusions {
  bool all = false;
  std::vector<ipEntry> ips;
  std::vector<nameEntry> names;
};

std::optional<ipEntry> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  auto ip = parseIp(text.substr(0, slash));
  auto bits = parseDecimal(text.substr(slash + 1), 128);
  if (!ip || !bits) return std::nullopt;
  // A mapped range such as ::ffff:10.0.0.0/104 is the IPv4 range 10.0.0.0/8;
  // one shorter than the mapping's 96 bits is a range of IPv6 addresses.
  const bool mapped = ip->v4 && text.substr(0, slash).find(':') != std::string_view::npos;
  if (mapped && *bits < 96) {
    ipAddress v6;
    v6.bytes[10] = v6.bytes[11] = 0xff;
    std::copy(ip->bytes.begin(), ip->bytes.begin() + 4, v6.bytes.begin() + 12);
    return ipEntry{v6, static_cast<int>(*bits), std::nullopt};
  }
  const int prefix = static_cast<int>(*bits) - (mapped ? 96 : 0);
  if (prefix < 0 || prefix > ip->bits()) return std::nullopt;
  return ipEntry{*ip, prefix, std::nullopt};
}

// Adds one trimmed, lower-cased, non-empty entry; one that parses as nothing
// adds nothing.
void addEntry(exclusions& list, std::string_view entry) {
  if (entry == "*") {
    list.all = true;
    return;
  }
  if (entry.find('/') != std::string_view::npos) {
    if (auto cidr = parseCidr(entry)) list.ips.push_back(*cidr);
    return;
  }

  std::string_view host = entry;
  std::optional<unsigned> port;
  auto takePort = [&](std::string_view text) {
    // "host:" names no port, so it matches every port.
    if (text.empty()) return true;
    port = parsePort(text);
    return port.has_value();
  };
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    const auto rest = entry.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !takePort(rest.substr(1)))) return;
    if (auto ip = parseIp(host); ip && host.find(':') != std::string_view::npos) {
      list.ips.push_back({*ip, ip->bits(), port});
    }
    return;
  }
  // One colon separates a port; more than one is a bare IPv6 address.
  const auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    if (!takePort(entry.substr(colon + 1))) return;
  }
  if (auto ip = parseIp(host)) {
    list.ips.push_back({*ip, ip->bits(), port});
    return;
  }

  if (host.starts_with("*.")) host.remove_prefix(1);
  nameEntry name;
  name.port = port;
  name.matchSelf = !host.starts_with(".");
  name.suffix = name.matchSelf ? "." + std::string(host) : std::string(host);
  if (name.suffix.size() < 2) return;  // "", "." or "*." name nothing
  list.names.push_back(std::move(name));
}

exclusions parseExclusions(std::string_view text) {
  exclusions list;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto entry = lowerAscii(trimSpace(text.substr(0, comma)));
    if (!entry.empty()) addEntry(list, entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

// Whether a request to host:port goes direct. `host` is lower-case, without
// IPv6 brackets; `named` is false for an IPvFuture literal, which is neither
// an address nor a name.
bool excluded(const exclusions& list, const std::string& host, std::optional<unsigned> port, bool named) {
  // RFC 6761: every name under .localhost is this machine, and the dial
  // takes it to loopback; a proxy would test its own machine instead.
  if (named && isLocalhostName(host)) return true;
  const auto ip = parseIp(host);
  if (ip && (isLoopback(*ip) || isLinkLocal(*ip))) return true;
  if (list.all) return true;
  auto portMatches = [&](const std::optional<unsigned>& want) {
    return !want || want == port;
  };
  if (ip) {
    for (const auto& e : list.ips) {
      if (samePrefix(e.addr, *ip, e.prefix) && portMatches(e.port)) return true;
    }
    return false;
  }
  if (!named) return false;
  for (const auto& e : list.names) {
    const bool below = host.ends_with(e.suffix);
    const bool self = e.matchSelf && std::string_view(host) == std::string_view(e.suffix).substr(1);
    if ((below || self) && portMatches(e.port)) return true;
  }
  return false;
}

bool hasHost(const urls::url_view& u) { return u.has_authority() && !u.encoded_host().empty(); }

// A proxy value as the user wrote it. One that lacks a scheme or host
// (often "host:port") is read again as "http://" + value; a value that
// parses neither way is ignored.
std::optional<urls::url> parseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto first = parseAbsoluteUrl(value);
  if (first && hasHost(*first)) return first;
  const std::string again = "http://" + std::string(value);
  if (auto second = parseAbsoluteUrl(again)) return second;
  return first;
}

struct parsedRule {
  std::optional<urls::url> http;
  std::optional<urls::url> https;
  exclusions noProxy;
  bool cgi = false;
};

proxyChoice choose(const parsedRule& rule, const urls::url_view& request) {
  const std::optional<urls::url>* proxy = nullptr;
  std::optional<unsigned> port;
  switch (request.scheme_id()) {
    case urls::scheme::https:
      proxy = &rule.https;
      port = 443;
      break;
    case urls::scheme::http:
      proxy = &rule.http;
      port = 80;
      if (proxy->has_value() && rule.cgi) return {std::nullopt, errProxyInCgi};
      break;
    default:
      return {};
  }
  if (!proxy->has_value()) return {};

  // An unusable port ("99999") matches no entry that names a port.
  if (request.has_port() && !request.port().empty()) port = parsePort(request.port());
  const std::string host = lowerAscii(request.host_address());
  if (excluded(rule.noProxy, host, port, request.host_type() != urls::host_type::ipvfuture)) return {};
  return {*proxy, {}};
}

std::string settingValue(const settingLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const auto value = lookup(name);
    if (value && !value->empty()) return std::string(*value);
  }
  return {};
}

}  // namespace

proxyFunc proxyRule(const proxySettings& settings) {
  auto rule = std::make_shared<parsedRule>();
  rule->http = parseProxy(settings.httpProxy);
  rule->https = parseProxy(settings.httpsProxy);
  rule->noProxy = parseExclusions(settings.noProxy);
  rule->cgi = settings.cgi;
  return [rule = std::shared_ptr<const parsedRule>(std::move(rule))](
             const urls::url_view& request) { return choose(*rule, request); };
}

proxySettings proxySettingsFrom(const settingLookup& lookup) {
  proxySettings s;
  s.httpProxy = settingValue(lookup, "HTTP_PROXY", "http_proxy");
  s.httpsProxy = settingValue(lookup, "HTTPS_PROXY", "https_proxy");
  s.noProxy = settingValue(lookup, "NO_PROXY", "no_proxy");
  const auto method = lookup("REQUEST_METHOD");
  s.cgi = method && !method->empty();
  return s;
}

proxySettings proxySettingsFromEnv() { return proxySettingsFrom(processEnvironment); }

proxyFunc environmentProxy() {
  return [](const urls::url_view& request) {
    // Built on first use, thread-safely; the process's settings from then on.
    static const proxyFunc rule = proxyRule(proxySettingsFromEnv());
    return rule(request);
  };
}

}  // namespace kst
