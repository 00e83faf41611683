// What a request's header alone says about serving it: the framing and Host
// rules of HTTP/1.1, as a plain function without any I/O.
#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "header_arena.hpp"

namespace kst::server {

enum class requestVerdict {
  serve,
  serveThenClose,  // framing we will not trust for a next request
  reject,          // 400, then close
};

// Rejects an HTTP/1.1 request without exactly one Host (and any with two), a
// Host that is not a host with an optional port (validHost), and a
// Transfer-Encoding whose final coding is not chunked or that applies
// chunked twice: a peer reading the framing otherwise would split the stream
// elsewhere. (A request with both Transfer-Encoding and Content-Length never
// gets here: the parser refuses it.) Transfer-Encoding in HTTP/1.0 is served
// and the connection closed. Headers parsed into a connection's arena are
// judged alike.
// Whether `value` is a Host field's value: a reg-name (an IPv4 address
// among them), or an IPv6 address or IPvFuture in brackets, then optionally
// ":" and digits.
bool validHost(std::string_view value);

template <class Allocator>
requestVerdict judgeRequest(
    const boost::beast::http::header<true, boost::beast::http::basic_fields<Allocator>>& req);

extern template requestVerdict judgeRequest(const boost::beast::http::request_header<>&);
extern template requestVerdict judgeRequest(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<arenaAllocator<char>>>&);

}  // namespace kst::server
