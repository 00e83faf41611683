// The proxy layer of a connection: a CONNECT tunnel through a proxy.
//
// The proxy's answer is read with a bound: its head, with any interim (1xx)
// answers before it, may take 8 KiB in all, so that an endless header, an
// endless line or endless interim answers fail the tunnel at once. Nothing of
// a 2xx answer's body is read: a successful answer to CONNECT has none (its
// Content-Length or Transfer-Encoding means nothing), and any byte that came
// with it is refused rather than taken for the service's.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection.hpp"
#include "http/status_text.hpp"
#include "http/client_errors.hpp"

namespace kst {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<error> connection::tunnel(std::string connectHead) {
  auto [wec, written] = co_await asio::async_write(*this, asio::buffer(connectHead), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    close();
    co_return errTunnelIo(wec);
  }
  boost::beast::flat_buffer buf;
  std::size_t left = connectAnswerLimit;
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(left));
    // No body of the answer is ever read, so none is too large: a refusal
    // announcing gigabytes still says what it refused.
    parser.body_limit(boost::none);
    auto [rec, read] = co_await http::async_read_header(*this, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      close();
      co_return rec == http::error::header_limit ? errTunnelAnswerTooLong : errTunnelIo(rec);
    }
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    // An interim answer comes before the real one (101 is refused like any
    // other answer that is not 2xx).
    if (isInterim(status)) {
      left -= std::min(read, left);
      continue;
    }
    if (status / 100 != 2) {
      close();
      co_return errProxyRefused(statusText(status, receivedReason(res)));
    }
    break;
  }
  // The service speaks only after our TLS hello, so anything here is the
  // proxy's, and would be lost with this buffer.
  if (buf.size() != 0) {
    close();
    co_return errTunnelExtraData;
  }
  co_return error{};
}

}  // namespace kst
