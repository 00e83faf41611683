// What a request's header alone says about serving it: the framing and Host
// rules of HTTP/1.1, as a plain function without any I/O.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "header_arena.hpp"

namespace kst::server {

enum class requestVerdict {
  serve,
  serveThenClose,  // framing we will not trust for a next request
  reject,          // 400, then close
};

// Rejects an HTTP/1.1 request without exactly one Host (and any with two),
// and a Transfer-Encoding whose final coding is not chunked or that applies
// chunked twice: a peer reading the framing otherwise would split the stream
// elsewhere. A request carrying both Transfer-Encoding and Content-Length, or
// Transfer-Encoding in HTTP/1.0, is served and the connection closed.
// Headers parsed into a connection's arena are judged alike.
template <class Allocator>
requestVerdict judgeRequest(
    const boost::beast::http::header<true, boost::beast::http::basic_fields<Allocator>>& req);

extern template requestVerdict judgeRequest(const boost::beast::http::request_header<>&);
extern template requestVerdict judgeRequest(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<arenaAllocator<char>>>&);

}  // namespace kst::server
