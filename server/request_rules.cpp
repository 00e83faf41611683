#include "request_rules.hpp"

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

}  // namespace

template <class Allocator>
requestVerdict judgeRequest(const http::header<true, http::basic_fields<Allocator>>& req) {
  const auto hosts = req.count(http::field::host);
  if (hosts > 1 || (req.version() >= 11 && hosts == 0)) return requestVerdict::reject;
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
