// The environment proxy rule read straight from its statement and RFC 3986,
// to compare the program's rule against. Nothing here comes from the
// program's own parsers: URLs, addresses and exclusion entries are read
// from their grammars alone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kst::fuzz {

// The proxy variables, in this order; nullopt: the variable is not set.
inline constexpr std::array<const char*, 7> proxyVariables = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};
using proxyEnvironment = std::array<std::optional<std::string>, proxyVariables.size()>;

// What the rule says about one request.
struct referenceProxyAnswer {
  enum class kind { direct, proxy, error } is = kind::direct;
  std::string proxy;  // the proxy URL's text, for kind::proxy
};

// nullopt when `request` is no absolute URL by RFC 3986.
std::optional<referenceProxyAnswer> proxyByRule(const proxyEnvironment& env, std::string_view request);

// A URL as RFC 3986 reads it, with what a connection to it needs.
struct referenceUrl {
  std::string scheme;  // lower-cased
  bool hasAuthority = false;
  std::string host;    // percent-decoded, without IPv6 brackets
  bool ipLiteral = false;
  std::string port;    // as written; empty when the URL gives none
};
std::optional<referenceUrl> readUrlByRule(std::string_view text);

// The proxy schemes a connection can go through. An unlisted scheme is
// handed on by the rule and refused when the route is built.
bool proxySchemeServed(std::string_view scheme);

}  // namespace kst::fuzz
