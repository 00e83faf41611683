/*
 * Finds the client's address in a proxy chain written in header text. The text is split into hops,
 * each an address or, when hidden or unreadable, nothing; forwardedClient then walks them from the
 * right and stops at the first that is nothing or untrusted. A Forwarded value that is not blank
 * settles the matter alone: malformed, it gives none, with no fallback to X-Forwarded-For.
 */
#include "forwarded_for.hpp"

#include <vector>

namespace kst::server {
namespace {

namespace ip = boost::asio::ip;

// One hop of the chain: an address, or a hop that hides its address.
using hop = std::optional<ip::address>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 folds letter case: 'F' (0x46) becomes 'f' (0x66).
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// "192.0.2.1", "192.0.2.1:80", "[2001:db8::1]", "[2001:db8::1]:80", or a
// bare IPv6 address (as X-Forwarded-For writes it).
hop addressOfNode(std::string_view node) {
  std::string_view host = node;
  if (node.starts_with('[')) {
    const auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" the bracket closes at 4, so 3 characters from 1 give "::1".
    host = node.substr(1, close - 1);
  } else if (node.find(':') == node.rfind(':') && node.find(':') != std::string_view::npos) {
    host = node.substr(0, node.find(':'));  // IPv4 with a port
  }
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// Splits on `separator` outside quoted strings; false when a quote is left
// open.
bool splitOutsideQuotes(std::string_view text, char separator, std::vector<std::string_view>& out) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escaped quote must not end the string, so the character after a backslash is skipped.
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return !quoted;
}

// The for= hops of Forwarded, left to right; none when malformed.
std::optional<std::vector<hop>> forwardedHops(std::string_view value) {
  std::vector<std::string_view> elements;
  if (!splitOutsideQuotes(value, ',', elements)) return std::nullopt;
  std::vector<hop> hops;
  for (const auto element : elements) {
    std::vector<std::string_view> pairs;
    // The result can be ignored: elements were cut outside the quotes of a balanced value, so each
    // is balanced.
    splitOutsideQuotes(element, ';', pairs);
    hop found;
    for (const auto pair : pairs) {
      const auto p = trim(pair);
      const auto eq = p.find('=');
      // An empty pair, as after a trailing ';', also fails the whole value.
      if (eq == std::string_view::npos) return std::nullopt;
      if (!equalsIgnoringCase(p.substr(0, eq), "for")) continue;
      auto v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      found = addressOfNode(v);
    }
    // An element without for= still counts as a hop, an empty one, so the walk stops there.
    hops.push_back(found);
  }
  return hops;
}

std::vector<hop> xForwardedForHops(std::string_view value) {
  std::vector<hop> hops;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    // After the last comma, npos - start exceeds what is left, and substr stops at the end.
    hops.push_back(addressOfNode(trim(value.substr(start, comma - start))));
    if (comma == std::string_view::npos) return hops;
    start = comma + 1;
  }
}

}  // namespace

std::optional<ip::address> forwardedClient(std::string_view forwarded, std::string_view xForwardedFor,
                                           std::span<const addressBlock> trusted) {
  std::vector<hop> hops;
  if (!trim(forwarded).empty()) {
    auto parsed = forwardedHops(forwarded);
    if (!parsed) return std::nullopt;
    hops = std::move(*parsed);
  } else if (!trim(xForwardedFor).empty()) {
    hops = xForwardedForHops(xForwardedFor);
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!*it) return std::nullopt;
    if (!anyContains(trusted, **it) || std::next(it) == hops.rend()) return **it;
  }
  return std::nullopt;
}

std::optional<ip::address> addressOfPeer(std::string_view peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return addressOfNode(peer);
}

}  // namespace kst::server
