// What to answer a request, decided from its parsed head alone: the route,
// the framing verdict, the status and its headers, whether the connection is
// kept, whether the answer goes without its body, and how many body bytes
// the exchange moves. Plain functions without any I/O; the session carries
// the plan out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include "header_arena.hpp"
#include "request_rules.hpp"
#include "service_metrics.hpp"

namespace kst::server {

// The parts of a request head that decide its answer. The views refer to
// the parser's fields and live as long as they do.
struct requestHead {
  // Why the header could not be read whole; nothing below counts then.
  boost::system::error_code parsed;
  std::string_view method;
  std::string_view target;
  unsigned version = 11;
  bool keepAlive = true;  // what the client's version and Connection ask
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;
  bool expectContinue = false;  // Expect: 100-continue
  requestVerdict framing = requestVerdict::serve;
};

// The head a parser read, or only `parsed` when it failed.
template <class Allocator>
requestHead headOf(const boost::beast::http::request_parser<boost::beast::http::empty_body, Allocator>& parser,
                   boost::system::error_code parsed);

extern template requestHead headOf(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>&,
    boost::system::error_code);
extern template requestHead headOf(
    const boost::beast::http::request_parser<boost::beast::http::empty_body, arenaAllocator<char>>&,
    boost::system::error_code);

// What the service's options say about every request.
struct planLimits {
  std::string_view basePath;  // "" or "/prefix"
  std::uint64_t maxDownload = 0;
  std::uint64_t maxUpload = 0;
  std::chrono::seconds retryAfter{0};
};

enum class answerKind {
  drop,       // the connection broke: nothing to answer
  status,     // a status with its reason phrase as the body
  noContent,  // 204 to /latency
  download,   // 200 and `bodyBytes` bytes
  upload,     // read `bodyBytes` bytes, then 200 with their count
};

struct requestPlan {
  answerKind answer = answerKind::drop;
  boost::beast::http::status status{};  // of the final answer
  routeLabel route = routeLabel::other;
  bool keepAlive = false;
  bool head = false;  // a HEAD: the answer goes without its body
  std::uint64_t bodyBytes = 0;
  bool sendContinue = false;  // an upload gets 100 Continue first
  std::string_view allow;     // a 405's Allow
  std::chrono::seconds retryAfter{0};  // a 503's Retry-After; 0: none
  std::string malformed;  // why the request is refused as malformed; "" if it is not
};

// `refused`: the connection was admitted only to be told that there is no
// room (503), whatever it asks.
requestPlan planRequest(const requestHead& head, bool refused, const planLimits& limits);

}  // namespace kst::server
