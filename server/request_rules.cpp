/*
 * Judges whether a parsed header can be served and whether the connection can be kept afterwards.
 * judgeRequest checks the number of Host fields first, then the Host's form, then
 * Transfer-Encoding, and the first failure rejects. The Host check cuts the value into a host and
 * a port and tests characters by class, leaving IPv6 addresses to inet_pton. It works on views
 * into the header, apart from the terminated copy that inet_pton needs.
 */
#include "request_rules.hpp"

#include <arpa/inet.h>

#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace kst::server {

namespace http = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the codings of every Transfer-Encoding field, read as one list,
// end in chunked and name it only there.
template <class Fields>
bool chunkedOnlyLast(const http::request_header<Fields>& req) {
  // Both variables live across fields, since two Transfer-Encoding lines mean the same as one
  // list. With "gzip, chunked" the last coding is chunked and none came before it, so it passes;
  // with "chunked, gzip" or "chunked, chunked" the second coding finds chunked already in `last`
  // and sets the flag.
  std::string_view last;
  bool chunkedBefore = false;
  const auto [from, to] = req.equal_range(http::field::transfer_encoding);
  for (auto field = from; field != to; ++field) {
    std::string_view list = field->value();
    while (true) {
      const auto comma = list.find(',');
      std::string_view coding = trim(list.substr(0, comma));
      // A coding's parameters follow a semicolon; its name decides.
      coding = trim(coding.substr(0, coding.find(';')));
      // Empty list items, as in "chunked,,", are skipped and leave `last` as it was.
      if (!coding.empty()) {
        if (boost::beast::iequals(last, "chunked")) chunkedBefore = true;
        last = coding;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return !chunkedBefore && boost::beast::iequals(last, "chunked");
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name: unreserved characters, sub-delimiters and percent-encodings.
bool isRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isUnreserved(s[i]) || isSubDelim(s[i])) continue;
    // Two hex digits must follow the percent sign: "%41" passes, "%4" does not.
    if (s[i] != '%' || i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// What goes between the brackets: an IPv6 address, or "v" HEX "." and more.
bool isIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const auto dot = s.find('.');
    // A dot before index 2 means no digit after the v: "v.a" fails, "v1.a" passes.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (const char c : s.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (const char c : s.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  unsigned char address[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), address) == 1;
}

}  // namespace

bool validHost(std::string_view value) {
  std::string_view host = value;
  if (!value.empty() && value[0] == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    host = value.substr(0, close + 1);
  } else {
    // An IPv6 address without brackets is cut at its first colon and fails as a port: "::1" leaves
    // an empty host and the rest "::1", whose second colon is no digit. An empty host or an empty
    // port passes.
    host = value.substr(0, value.find(':'));
    if (!isRegName(host)) return false;
  }
  std::string_view rest = value.substr(host.size());
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class Allocator>
requestVerdict judgeRequest(const http::header<true, http::basic_fields<Allocator>>& req) {
  const auto hosts = req.count(http::field::host);
  if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return requestVerdict::reject;
  if (hosts == 1 && !validHost(req[http::field::host])) return requestVerdict::reject;
  if (req.count(http::field::transfer_encoding) == 0) return requestVerdict::serve;
  if (!chunkedOnlyLast(req)) return requestVerdict::reject;
  if (req.version() < 11 || req.count(http::field::content_length) > 0) {
    return requestVerdict::serveThenClose;
  }
  return requestVerdict::serve;
}

template requestVerdict judgeRequest(const http::request_header<>&);
template requestVerdict judgeRequest(
    const http::request_header<http::basic_fields<arenaAllocator<char>>>&);

}  // namespace kst::server
