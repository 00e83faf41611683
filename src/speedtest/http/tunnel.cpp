// The proxy layer of a connection: a CONNECT tunnel through an HTTP proxy.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "speedtest/http/connection.hpp"
#include "speedtest/http/status_text.hpp"
#include "speedtest/http/client_errors.hpp"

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
  http::response_parser<http::empty_body> parser;
  auto [rec, read] = co_await http::async_read_header(*this, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    close();
    co_return errTunnelIo(rec);
  }
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    close();
    co_return errProxyRefused(statusText(res.result_int(), receivedReason(res)));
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
