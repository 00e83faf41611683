// The client an HTTP reverse proxy names in Forwarded (for=) or
// X-Forwarded-For: taken only when the connection comes from a trusted
// proxy, and read from the right, past every trusted proxy, so that a
// client cannot name itself whoever it likes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "address_block.hpp"

namespace kst::server {

// The nearest address, from the right, that is not a trusted proxy's;
// Forwarded when it is there, else X-Forwarded-For (each the values of
// every field of that name joined by commas). None when neither names an
// address, when the nearest untrusted hop is hidden ("unknown",
// obfuscated), or when the value is malformed: the connection's peer stands.
std::optional<boost::asio::ip::address> forwardedClient(std::string_view forwarded,
                                                        std::string_view xForwardedFor,
                                                        std::span<const addressBlock> trusted);

// The address in a peer's text as the log writes it ("1.2.3.4:5",
// "[::1]:5").
std::optional<boost::asio::ip::address> addressOfPeer(std::string_view peer);

// Whether the connection of `peer` (as the log writes it) comes from one
// of `trusted`.
inline bool fromTrustedProxy(std::string_view peer, std::span<const addressBlock> trusted) {
  if (trusted.empty()) return false;
  const auto address = addressOfPeer(peer);
  return address && anyContains(trusted, *address);
}

// The client the fields of a request name, as the access log writes it
// ("203.0.113.7", "[2001:db8::7]"); "" when they name none.
template <class Fields>
std::string forwardedClientText(const Fields& fields, std::span<const addressBlock> trusted) {
  namespace http = boost::beast::http;
  const auto joined = [&](auto name) {
    std::string all;
    for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
      if (!all.empty()) all += ',';
      all.append(it->value().data(), it->value().size());
    }
    return all;
  };
  const auto client = forwardedClient(joined(http::field::forwarded), joined("X-Forwarded-For"), trusted);
  if (!client) return {};
  return client->is_v6() ? "[" + client->to_string() + "]" : client->to_string();
}

}  // namespace kst::server
