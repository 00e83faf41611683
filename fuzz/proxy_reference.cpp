#include "proxy_reference.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kst::fuzz {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool pchar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Every character is `allowed` or starts a %HH escape (RFC 3986 2.1).
template <class F>
bool encodedOf(std::string_view s, F allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool ipvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  const auto dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  for (char c : s.substr(1, dot - 1)) {
    if (!hexDigit(c)) return false;
  }
  for (char c : s.substr(dot + 1)) {
    if (!unreserved(c) && !subDelim(c) && c != ':') return false;
  }
  return true;
}

// An IP address in one family. An IPv4-mapped IPv6 address (RFC 4291
// 2.5.5.2) stands for the IPv4 node it carries, so both spellings are one
// address.
struct address {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first four
};

// IPv4address = dec-octet "." dec-octet "." dec-octet "." dec-octet, where a
// dec-octet is 0 to 255 without leading zeros.
std::optional<address> ipv4(std::string_view s) {
  address a;
  a.v4 = true;
  for (int part = 0; part < 4; ++part) {
    const auto dot = s.find('.');
    const auto octet = s.substr(0, dot);
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part == 3 && dot != std::string_view::npos) return std::nullopt;
    if (octet.empty() || octet.size() > 3 || !allDigits(octet)) return std::nullopt;
    if (octet.size() > 1 && octet[0] == '0') return std::nullopt;
    const int v = std::stoi(std::string(octet));
    if (v > 255) return std::nullopt;
    a.bytes[part] = static_cast<unsigned char>(v);
    s.remove_prefix(part < 3 ? dot + 1 : s.size());
  }
  return a;
}

// The 16 bytes of an IPv6 address as RFC 4291 2.2 writes it.
std::optional<std::array<unsigned char, 16>> ipv6Bytes(std::string_view s) {
  if (s.find('\0') != std::string_view::npos || s.find(':') == std::string_view::npos) return std::nullopt;
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

bool mapped(const std::array<unsigned char, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::optional<address> ipv6(std::string_view s) {
  const auto b = ipv6Bytes(s);
  if (!b) return std::nullopt;
  address a;
  if (mapped(*b)) {
    a.v4 = true;
    std::copy(b->begin() + 12, b->end(), a.bytes.begin());
  } else {
    a.bytes = *b;
  }
  return a;
}

std::optional<address> ipAddress(std::string_view s) {
  if (auto a = ipv4(s)) return a;
  return ipv6(s);
}

bool loopback(const address& a) {
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool linkLocal(const address& a) {
  if (a.v4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// The addresses of one family whose first `bits` bits are those of `base`.
struct range {
  address base;
  int bits = 0;
  std::optional<unsigned> port;  // only for a single address

  bool holds(const address& a) const {
    if (a.v4 != base.v4) return false;
    for (int i = 0; i < bits; ++i) {
      const int mask = 0x80 >> (i % 8);
      if ((a.bytes[i / 8] & mask) != (base.bytes[i / 8] & mask)) return false;
    }
    return true;
  }
};

// A host name entry: the name itself (unless written ".name" or "*.name")
// and every name below it.
struct nameEntry {
  std::string name;
  bool self = true;
  std::optional<unsigned> port;
};

struct exclusionList {
  bool all = false;
  std::vector<range> ranges;
  std::vector<nameEntry> names;
};

// A port of an entry: decimal digits, 0 to 65535.
std::optional<unsigned> portValue(std::string_view s) {
  if (s.empty() || !allDigits(s)) return std::nullopt;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 5) return std::nullopt;
  const unsigned v = static_cast<unsigned>(std::stoul(std::string(s)));
  if (v > 65535) return std::nullopt;
  return v;
}

// "address/bits": an IPv4 or IPv6 address and a prefix length no longer than
// the address. A mapped address with 96 bits or more is the IPv4 range of
// the rest; with fewer it is a range of IPv6 addresses like any other.
void addRange(exclusionList& list, std::string_view entry) {
  const auto slash = entry.find('/');
  const auto text = entry.substr(0, slash), bitsText = entry.substr(slash + 1);
  if (bitsText.empty() || !allDigits(bitsText)) return;
  std::string_view b = bitsText;
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  if (b.size() > 3) return;
  int bits = std::stoi(std::string(b));
  if (auto v4 = ipv4(text)) {
    if (bits <= 32) list.ranges.push_back({*v4, bits, std::nullopt});
    return;
  }
  const auto v6 = ipv6Bytes(text);
  if (!v6 || bits > 128) return;
  range r;
  if (mapped(*v6) && bits >= 96) {
    r.base.v4 = true;
    std::copy(v6->begin() + 12, v6->end(), r.base.bytes.begin());
    bits -= 96;
  } else {
    r.base.bytes = *v6;
  }
  r.bits = bits;
  list.ranges.push_back(r);
}

void addEntry(exclusionList& list, std::string_view entry) {
  if (entry == "*") {
    list.all = true;
    return;
  }
  if (entry.find('/') != std::string_view::npos) return addRange(list, entry);
  std::string_view host = entry;
  std::optional<unsigned> port;
  // host:port, [v6], [v6]:port; "host:" names no port.
  const auto takePort = [&port](std::string_view p) {
    if (p.empty()) return true;
    port = portValue(p);
    return port.has_value();
  };
  if (entry[0] == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    const auto after = entry.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !takePort(after.substr(1)))) return;
    const auto a = ipv6(entry.substr(1, close - 1));
    if (a) list.ranges.push_back({*a, a->v4 ? 32 : 128, port});
    return;
  }
  const auto colons = std::count(entry.begin(), entry.end(), ':');
  if (colons == 1) {
    const auto colon = entry.find(':');
    host = entry.substr(0, colon);
    if (!takePort(entry.substr(colon + 1))) return;
  }
  if (auto a = colons > 1 ? ipv6(host) : ipv4(host)) {
    list.ranges.push_back({*a, a->v4 ? 32 : 128, port});
    return;
  }
  nameEntry n;
  n.port = port;
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
    n.self = false;
  } else if (host.starts_with(".")) {
    host.remove_prefix(1);
    n.self = false;
  }
  if (host.empty()) return;
  n.name = std::string(host);
  list.names.push_back(std::move(n));
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

exclusionList exclusionsOf(std::string_view value) {
  exclusionList list;
  std::size_t from = 0;
  while (from <= value.size()) {
    auto comma = value.find(',', from);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view entry = value.substr(from, comma - from);
    while (!entry.empty() && space(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && space(entry.back())) entry.remove_suffix(1);
    if (!entry.empty()) addEntry(list, lowered(entry));
    from = comma + 1;
  }
  return list;
}

// The first of the two variables whose value is non-empty.
std::string setting(const proxyEnvironment& env, std::size_t upper) {
  for (std::size_t i : {upper, upper + 1}) {
    if (env[i] && !env[i]->empty()) return *env[i];
  }
  return {};
}

// A proxy value: as written when it is a URL with a scheme and a host, else
// read again after "http://"; ignored when neither reading is a URL.
std::optional<std::string> proxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const auto first = readUrlByRule(value);
  if (first && first->hasAuthority && !first->host.empty()) return value;
  const std::string again = "http://" + value;
  if (readUrlByRule(again)) return again;
  if (first) return value;
  return std::nullopt;
}

}  // namespace

std::optional<referenceUrl> readUrlByRule(std::string_view text) {
  // RFC 3986 appendix B splits; section 3 checks each part.
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > text.find_first_of("/?#")) return std::nullopt;
  referenceUrl u;
  const auto scheme = text.substr(0, colon);
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = lowered(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(authority.size());
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      const auto userinfoChar = [](char c) { return unreserved(c) || subDelim(c) || c == ':'; };
      if (!encodedOf(authority.substr(0, at), userinfoChar)) return std::nullopt;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      const auto after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      port = after.empty() ? after : after.substr(1);
      if (!ipv6Bytes(host) && !ipvFuture(host)) return std::nullopt;
      u.ipLiteral = true;
      u.host = std::string(host);
    } else {
      const auto c = authority.find(':');
      if (c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
      }
      // reg-name (IPv4address is a reg-name's syntax too)
      if (!encodedOf(host, [](char ch) { return unreserved(ch) || subDelim(ch); })) return std::nullopt;
      u.host = decoded(host);
    }
    if (!allDigits(port)) return std::nullopt;
    u.port = std::string(port);
  }
  // The path (path-abempty after an authority: it starts with "/" or is
  // empty, which the split already ensures), the query, the fragment.
  const auto path = rest.substr(0, rest.find_first_of("?#"));
  if (!encodedOf(path, [](char c) { return pchar(c) || c == '/'; })) return std::nullopt;
  rest.remove_prefix(path.size());
  const auto query = rest.starts_with("?") ? rest.substr(0, rest.find('#')) : std::string_view{};
  const auto fragment = rest.substr(query.size());
  const auto queryChar = [](char c) { return pchar(c) || c == '/' || c == '?'; };
  if (!query.empty() && !encodedOf(query.substr(1), queryChar)) return std::nullopt;
  if (!fragment.empty() && !encodedOf(fragment.substr(1), queryChar)) return std::nullopt;
  return u;
}

bool proxySchemeServed(std::string_view scheme) {
  // Plain http proxies, and https ones reached over TLS.
  return scheme == "http" || scheme == "https";
}

std::optional<referenceProxyAnswer> proxyByRule(const proxyEnvironment& env, std::string_view request) {
  const auto url = readUrlByRule(request);
  if (!url) return std::nullopt;
  const auto httpProxy = proxyValue(setting(env, 0));
  const auto httpsProxy = proxyValue(setting(env, 2));
  const std::string noProxy = setting(env, 4);
  const bool cgi = env[6] && !env[6]->empty();

  using kind = referenceProxyAnswer::kind;
  const std::optional<std::string>* proxy = nullptr;
  unsigned defaultPort = 0;
  if (url->scheme == "https") {
    proxy = &httpsProxy;
    defaultPort = 443;
  } else if (url->scheme == "http") {
    proxy = &httpProxy;
    defaultPort = 80;
    // A CGI program's HTTP_PROXY may come from a request header.
    if (cgi && httpProxy) return referenceProxyAnswer{kind::error, {}};
  } else {
    return referenceProxyAnswer{};
  }
  if (!*proxy) return referenceProxyAnswer{};

  // The request's host and port.
  const std::string host = lowered(url->host);
  std::optional<address> ip;
  bool name = false;
  if (url->ipLiteral) {
    ip = ipv6(host);  // an IPvFuture literal is neither address nor name
  } else {
    ip = ipAddress(host);
    name = !ip;
  }
  std::optional<unsigned> port = defaultPort;
  if (!url->port.empty()) port = portValue(url->port);  // too large: no entry's port

  // "localhost" and every name under it, with or without the final dot.
  std::string_view bare = host;
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  if (name && (bare == "localhost" || (bare.size() > 10 && bare.ends_with(".localhost")))) {
    return referenceProxyAnswer{};
  }
  if (ip && (loopback(*ip) || linkLocal(*ip))) return referenceProxyAnswer{};
  const auto list = exclusionsOf(noProxy);
  if (list.all) return referenceProxyAnswer{};
  const auto portFits = [&port](const std::optional<unsigned>& want) { return !want || want == port; };
  if (ip) {
    for (const auto& r : list.ranges) {
      if (r.holds(*ip) && portFits(r.port)) return referenceProxyAnswer{};
    }
  }
  if (name) {
    for (const auto& n : list.names) {
      const bool below = host.size() > n.name.size() && host.ends_with(n.name) &&
                         host[host.size() - n.name.size() - 1] == '.';
      if ((below || (n.self && host == n.name)) && portFits(n.port)) return referenceProxyAnswer{};
    }
  }
  return referenceProxyAnswer{kind::proxy, **proxy};
}

}  // namespace kst::fuzz
