/*
 * Runs each input through the program's own parser or formatter and through a second reading of
 * the same rule, then compares the two. Small character tests at the top feed the integer, URL and
 * JSON number readers here, while the acknowledgement and proxy answers come from separate
 * references. A check returns at the first disagreement with the input quoted, and an empty string
 * means agreement or nothing to compare. The proxy check goes furthest: it splits its bytes into
 * variables and a request, compares the choice of proxy, then passes the same rule on to see which
 * host and port the route dials.
 */
#include "checks.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <cctype>
#include <string>

#include "ack_reference.hpp"
#include "proxy_reference.hpp"
#include "main/config.hpp"
#include "main/format.hpp"
#include "main/integer.hpp"
#include "main/proxy.hpp"
#include "speedtest/acknowledgement.hpp"
#include "http/absolute_url.hpp"
#include "http/route.hpp"
#include "http/zone.hpp"

namespace kst::fuzz {
namespace {

// Wide enough for any run of digits capped just past 2^64.
__extension__ typedef __int128 wide;

// Keeps failure messages printable and on one line: a newline becomes \x0a, and quotes and
// backslashes are escaped too, so the original bytes can be recovered from the message.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: a byte such as 0xff held in a signed char would widen to a negative
  // int and print as ffffffff instead of ff.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The integer rule read digit by digit: an optional sign, ASCII digits, the
// value within int64.
std::optional<std::int64_t> integerByRule(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Refuses the empty text as well as a sign with no digits after it.
  if (i == text.size()) return std::nullopt;
  wide v = 0;
  for (; i < text.size(); ++i) {
    if (!digit(text[i])) return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // Capping keeps the next multiplication far inside 128 bits however long the text is. A capped
    // value is still outside int64 with either sign, so the range test below refuses it. The loop
    // goes on regardless, because a later character may still not be a digit.
    if (v > (static_cast<wide>(1) << 64)) v = static_cast<wide>(1) << 64;
  }
  // The sign is applied before the range test, so -9223372036854775808 is accepted while the same
  // digits without the minus are refused.
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character is `allowed` or starts a %HH escape.
template <class F>
bool allEncoded(std::string_view s, F allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside the text: "%4" at the end is refused, while in "a%41" the
      // escape starts at 1, and 1 + 2 is still below the size of 4.
      if (i + 2 >= s.size()) return false;
      if (!hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

// The service URL rule from RFC 3986 (appendix B's split, then each part's
// grammar) and the program's own limits. nullopt: refused.
std::optional<std::string> serviceUrlByRule(std::string_view text) {
  const std::string t(text);
  for (char c : t) {
    if (!unreserved(c) && !subDelim(c) && std::string_view(":/?#[]@%").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  // RFC 3986 appendix B: scheme ":" "//" authority path "?" query "#" fragment.
  const auto colon = t.find(':');
  // The colon must come before any delimiter: in "a/b:c" it stands at 3, after the slash at 1, so
  // there is no scheme. When no delimiter exists the search gives npos, the largest value, and the
  // test passes.
  if (colon == 0 || colon == std::string::npos || colon > t.find_first_of("/?#")) return std::nullopt;
  std::string scheme = t.substr(0, colon);
  std::string_view rest = std::string_view(t).substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  rest.remove_prefix(authority.size());
  const std::string path(rest.substr(0, rest.find_first_of("?#")));
  rest.remove_prefix(path.size());
  // What is left can only start with "?" or "#", so even a bare "?" at the end is refused.
  if (!rest.empty()) return std::nullopt;  // a query or a fragment
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  // Schemes compare without regard to case, so "HTTP" is accepted. Only this copy is lowered; the
  // returned text keeps the spelling it came with.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (authority.find('@') != std::string::npos) return std::nullopt;  // no user information
  std::string host = authority;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string after = host.substr(close + 1);
    // For "[::1]:80" the bracket closes at 4, so the host is the three characters "::1" and ":80"
    // is left as the part after it.
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    // RFC 6874: a link-local address may name its link, "%25" then a zone
    // of unreserved characters and escapes, which must be an interface of
    // this machine (digits: its index).
    const auto percent = host.find('%');
    std::string zone;
    if (percent != std::string::npos) {
      const std::string written = host.substr(percent);
      if (!written.starts_with("%25") || written.size() == 3) return std::nullopt;
      if (!allEncoded(written.substr(3), unreserved)) return std::nullopt;
      for (std::size_t i = 3; i < written.size(); ++i) {
        if (written[i] != '%') {
          zone += written[i];
        } else {
          // stoi cannot throw here, since allEncoded has already found two hex digits after every
          // percent sign.
          zone += static_cast<char>(std::stoi(written.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
      }
      // The zone is cut off first because inet_pton takes the bare address only.
      host = host.substr(0, percent);
    }
    in6_addr a;
    // An IPvFuture literal is valid syntax but names no address the
    // program can dial: refused.
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    if (percent != std::string::npos) {
      // Only fe80::/10 may carry a zone: the first byte is 0xfe and the top two bits of the second
      // are 10, which covers fe80 to febf.
      if (a.s6_addr[0] != 0xfe || (a.s6_addr[1] & 0xc0) != 0x80) return std::nullopt;
      // Tests the decoded bytes, so an escaped slash such as "%2F" is refused too. A NUL is
      // refused as well, which lets c_str() below carry the whole zone.
      for (const unsigned char c : zone) {
        if (c <= ' ' || c >= 0x7f || c == '/' || c == ':') return std::nullopt;
      }
      char name[IF_NAMESIZE];
      const bool index = zone.find_first_not_of("0123456789") == std::string::npos;
      // The order of these tests matters: at most ten digits always fit stoull, so it cannot
      // throw, and the 32-bit limit then comes before the cast to unsigned, which would otherwise
      // wrap a large index onto a small one.
      if (index && (zone.size() > 10 || std::stoull(zone) > 0xffffffffu ||
                    !if_indextoname(static_cast<unsigned>(std::stoull(zone)), name))) {
        return std::nullopt;
      }
      if (!index && if_nametoindex(zone.c_str()) == 0) return std::nullopt;
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as a port, which is not all digits.
    const auto portColon = host.find(':');
    if (portColon != std::string::npos) {
      port = host.substr(portColon + 1);
      host = host.substr(0, portColon);
    }
    if (host.empty()) return std::nullopt;
    if (!allEncoded(host, [](char c) { return unreserved(c) || subDelim(c); })) return std::nullopt;
  }
  for (char c : port) {
    if (!digit(c)) return std::nullopt;
  }
  if (!port.empty()) {
    const auto n = integerByRule(port);
    // The value counts, not the length, so "00080" passes. A number past int64 gives no value and
    // is refused like 65536. An empty port after the colon never gets here and is accepted.
    if (!n || *n > 65535) return std::nullopt;
  }
  if (!allEncoded(path, [](char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@' || c == '/'; })) {
    return std::nullopt;
  }
  std::string out = t;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumberGrammar(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const auto from = i;
    while (i < s.size() && digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" the reading stops after the 0, and the final comparison
  // with the size fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The route built on the rule's choice: direct when the rule says so, and
// through the proxy exactly when its scheme is served and it names a host
// and a usable port.
std::string checkProxyRoute(const boost::urls::url_view& parsed, const proxyFunc& rule,
                            const referenceProxyAnswer& want, std::string_view request) {
  using kind = referenceProxyAnswer::kind;
  // Gives the port to dial in plain decimal, or an empty string when it cannot be dialled: "080"
  // becomes "80", while "0" and "70000" become empty. A missing port takes the default.
  const auto usablePort = [](const std::string& p, const char* otherwise) -> std::string {
    if (p.empty()) return otherwise;
    const auto n = integerByRule(p);
    return n && *n >= 1 && *n <= 65535 ? std::to_string(*n) : std::string();
  };
  // A request the route refuses before any proxy is asked.
  const auto target = readUrlByRule(request);
  // The "80" only fills in for a missing port so that the result is not empty; the number itself
  // is not used, so it does for https as well.
  if ((target->scheme != "http" && target->scheme != "https") || target->host.empty() ||
      usablePort(target->port, "80").empty()) {
    return {};
  }
  const auto [r, err] = routeFor(parsed, rule);
  if (want.is == kind::direct && (err || r.viaProxy)) {
    return "proxy route: the direct route not taken for " + quoted(request);
  }
  if (want.is == kind::error && !err) return "proxy route: the rule's error ignored for " + quoted(request);
  if (want.is != kind::proxy) return {};
  // Dereferenced below without a test: the reference only answers with a proxy value that
  // readUrlByRule has already accepted.
  const auto proxy = readUrlByRule(want.proxy);
  const std::string dialPort = usablePort(proxy->port, proxy->scheme == "https" ? "443" : "80");
  const bool usable = proxySchemeServed(proxy->scheme) && !proxy->host.empty() && !dialPort.empty();
  // Equal flags mean a mismatch: either a usable proxy ended in an error, or an unusable one still
  // produced a route.
  if (usable == static_cast<bool>(err)) {
    return "proxy route: through " + quoted(want.proxy) + (err ? " fails: " + err.message() : " is built");
  }
  if (usable && (!r.viaProxy || r.dialHost != proxy->host || r.dialPort != dialPort)) {
    return "proxy route: through " + quoted(want.proxy) + " dials " + quoted(r.dialHost) + " port " +
           quoted(r.dialPort);
  }
  return {};
}

}  // namespace

std::string checkAcknowledgement(std::string_view body) {
  // Cut before both readers run, so that they see the same bytes. It also bounds how deep the
  // recursive reference can go.
  body = body.substr(0, 4096);  // the caller's bound
  const auto got = parseAcknowledgement(body);
  const auto want = readAcknowledgementByRule(body);
  if (got.has_value() != want.valid) {
    return "acknowledgement " + quoted(body) + ": reader says " + (got ? "valid" : "invalid") + ", rule says " +
           (want.valid ? "valid" : "invalid");
  }
  if (got && got->acceptedBytes != want.acceptedBytes) {
    return "acknowledgement " + quoted(body) + ": counts differ";
  }
  return {};
}

std::string checkInteger(std::string_view text) {
  if (parseInteger(text) != integerByRule(text)) return "integer " + quoted(text) + ": differs from the rule";
  return {};
}

std::string checkServiceUrl(std::string_view text) {
  // The lookup hands out views into this copy, so it has to outlive the call to configFrom.
  const std::string value(text);
  const auto lookup = [&value](const char* name) -> std::optional<std::string_view> {
    if (std::string_view(name) == "KESTRIX_SPEEDTEST_URL") return value;
    return std::nullopt;
  };
  const auto [cfg, err] = configFrom(lookup, nullptr);
  const auto want = serviceUrlByRule(text);
  // Both sides are true for "accepted", so unequal values mean that exactly one of them refused
  // the text.
  if (!err != want.has_value()) {
    return "service URL " + quoted(text) + ": configuration " + (err ? "refuses" : "accepts") + ", the rule " +
           (want ? "accepts" : "refuses");
  }
  if (err) return {};
  if (cfg.url != *want) return "service URL " + quoted(text) + ": kept as " + quoted(cfg.url);
  // What the configuration keeps, the requests read the same way: a path
  // appended stays a path of the same host.
  const auto base = parseZonedUrl(cfg.url).first;
  const auto request = parseZonedUrl(cfg.url + "/down?bytes=1").first;
  if (!base || !request) return "service URL " + quoted(text) + ": does not read back";
  if (base->zone != request->zone) return "service URL " + quoted(text) + ": a request path changes its zone";
  if (base->url.encoded_host() != request->url.encoded_host() || base->url.port() != request->url.port() ||
      request->url.encoded_path() != std::string(base->url.encoded_path()) + "/down") {
    return "service URL " + quoted(text) + ": a request path changes its host, port or path";
  }
  return {};
}

std::string checkProxyRule(std::string_view data) {
  // The variables of proxyVariables, then the request, one a line; a line
  // that is a single NUL byte leaves its variable unset.
  proxyEnvironment env;
  std::string request;
  std::size_t k = 0;
  std::string line;
  const auto finish = [&] {
    if (k < env.size()) {
      // An empty line sets the variable to an empty string, which is a different input from one
      // left unset.
      if (line != std::string(1, '\0')) env[k] = line;
    } else {
      request = line;
    }
    line.clear();
  };
  for (char c : data) {
    // Once every variable has its line, a newline no longer separates anything and becomes part of
    // the request.
    if (c == '\n' && k < env.size()) {
      finish();
      ++k;
      continue;
    }
    line += c;
  }
  // The last line has no newline to end it. If the data runs out early, this fills a variable
  // instead and the request stays empty.
  finish();
  const auto lookup = [&env](const char* name) -> std::optional<std::string_view> {
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (std::string_view(name) == proxyVariables[i]) {
        return env[i] ? std::optional<std::string_view>(*env[i]) : std::nullopt;
      }
    }
    return std::nullopt;
  };
  const auto parsed = parseAbsoluteUrl(request);
  const auto want = proxyByRule(env, request);
  // Checked in one direction only: the program may refuse a URL that the reference accepts, but
  // must not accept one that the reference refuses.
  if (!parsed) return {};
  if (!want) return "proxy rule: the request " + quoted(request) + " is no URL by RFC 3986, yet it parsed";

  const proxyFunc rule = proxyRule(proxySettingsFrom(lookup));
  const proxyChoice a = rule(*parsed);
  // Builds settings and rule again from the same variables, so an answer that depends on anything
  // else can show up as a difference.
  const proxyChoice b = proxyRule(proxySettingsFrom(lookup))(*parsed);
  if (static_cast<bool>(a.err) != static_cast<bool>(b.err) || a.proxy.has_value() != b.proxy.has_value() ||
      (a.proxy && a.proxy->buffer() != b.proxy->buffer())) {
    return "proxy rule: two readings of the same settings disagree on " + quoted(request);
  }
  const auto said = [](const proxyChoice& c) -> std::string {
    if (c.err) return "an error";
    return c.proxy ? "proxy " + quoted(c.proxy->buffer()) : "direct";
  };
  using kind = referenceProxyAnswer::kind;
  const std::string expected = want->is == kind::error   ? "an error"
                               : want->is == kind::proxy ? "proxy " + quoted(want->proxy)
                                                         : "direct";
  if (said(a) != expected) {
    std::string settings;
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (env[i]) settings += std::string(proxyVariables[i]) + "=" + quoted(*env[i]) + " ";
    }
    return "proxy rule: " + settings + "request " + quoted(request) + ": " + said(a) + ", the rule says " +
           expected;
  }

  return checkProxyRoute(*parsed, rule, *want, request);
}

std::string checkNumberFormats(std::string_view data) {
  if (data.size() < 8) return {};
  double v;
  // Copying the bits reaches every double, including NaN, the infinities, negative zero and
  // subnormals, with no demand on the alignment of the data.
  std::memcpy(&v, data.data(), sizeof v);
  char buf[512];

  // The reading: printf's correctly rounded fixed notation.
  const std::string mbps = formatMbps(v);
  // Below ten one decimal is kept, and anything with the sign bit set is expected as "0.0". The
  // branch looks at the value before rounding, so 9.96 gives "10.0". NaN fails the comparison and
  // takes the other branch.
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.1f", std::signbit(v) ? 0.0 : v);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  }
  if (mbps != buf) return "formatMbps(" + std::string(buf) + "): printed " + quoted(mbps);

  // The JSON number: reads back to the same double with the fewest digits
  // any %.*e form needs to.
  const auto [json, err] = jsonNumber(v);
  if (!std::isfinite(v)) {
    if (!err) return "jsonNumber of a non-finite value: no error";
    return {};
  }
  if (err) return "jsonNumber(" + std::to_string(v) + "): an error";
  if (!jsonNumberGrammar(json)) return "jsonNumber: not a JSON number: " + quoted(json);
  const double back = std::strtod(json.c_str(), nullptr);
  // Compares bits because == would let a lost sign on negative zero pass.
  if (std::memcmp(&back, &v, sizeof v) != 0) return "jsonNumber: " + quoted(json) + " reads back differently";
  // Zero has no significant digits: the stripping below would leave none, while the search would
  // report one.
  if (v == 0) return {};
  // The fewest significant digits p of any decimal that reads back to v:
  // printf's correctly rounded p digits, or the p-digit neighbours on either
  // side (near a power of two the interval that reads back is lopsided).
  const auto readsBack = [v](std::int64_t mantissa, int p, int exp10) {
    char text[64];
    std::snprintf(text, sizeof text, "%lde%d", static_cast<long>(mantissa), exp10 - (p - 1));
    return std::strtod(text, nullptr) == std::fabs(v);
  };
  // Seventeen significant digits are enough for any double, so the search stops at sixteen and
  // keeps 17 when nothing shorter reads back.
  int shortest = 17;
  for (int p = 1; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, std::fabs(v));
    std::string text(buf);
    const auto e = text.find('e');
    const int exp10 = std::atoi(text.c_str() + e + 1);
    std::string mantissaDigits;
    for (char c : text.substr(0, e)) {
      if (digit(c)) mantissaDigits += c;
    }
    // At most sixteen digits, which fits in int64 with room for the neighbour on either side.
    const std::int64_t m = std::stoll(mantissaDigits);
    if (readsBack(m, p, exp10) || readsBack(m - 1, p, exp10) || readsBack(m + 1, p, exp10)) {
      shortest = p;
      break;
    }
  }
  // The significant digits printed: all digits before any exponent, less
  // leading zeros and the zeros that only place an integer.
  std::string digits;
  // Sign and decimal point drop out here. "1200" leaves "12" and "0.0050" leaves "5", so the count
  // does not depend on the notation chosen.
  for (char c : json.substr(0, json.find_first_of("eE"))) {
    if (digit(c)) digits += c;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (static_cast<int>(digits.size()) != shortest) {
    return "jsonNumber: " + quoted(json) + " has " + std::to_string(digits.size()) + " digits, the shortest " +
           std::to_string(shortest);
  }
  return {};
}

}  // namespace kst::fuzz
