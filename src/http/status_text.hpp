// How a response's status is read and reported: "404 Not Found".
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace kst {

// An interim (1xx) answer, which comes before the real one. 101 (Switching
// Protocols) would end HTTP on the connection: it is an answer like any other.
inline bool isInterim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// The three-digit code, a space and the reason phrase as received.
inline std::string statusText(unsigned code, std::string_view reason) {
  return std::to_string(code) + " " + std::string(reason);
}

// The reason phrase of a parsed status line as received. Beast's reason()
// puts the standard phrase in place of an empty one ("200 " would read
// "200 OK"), which would report a phrase the peer never sent.
inline std::string_view receivedReason(const boost::beast::http::fields& f) {
  struct reader : boost::beast::http::fields {
    static std::string_view of(const boost::beast::http::fields& g) { return (g.*&reader::get_reason_impl)(); }
  };
  return reader::of(f);
}

}  // namespace kst
