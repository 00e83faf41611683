// The socket steps of a connection that need none of its session's state:
// reading a request's header, writing what the socket takes at once, and
// closing, gracefully or not. Written once for plain TCP and for TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "header_arena.hpp"
#include "session.hpp"

namespace kst::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;

// Everything of a connection runs on its I/O context's own executor.
using executor = asio::io_context::executor_type;
template <class T>
using task = asio::awaitable<T, executor>;
using timer = asio::basic_waitable_timer<steadyClock, asio::wait_traits<steadyClock>, executor>;
inline constexpr auto token = asio::as_tuple(asio::use_awaitable_t<executor>{});

template <class Stream>
inline constexpr bool isTls = !std::is_same_v<Stream, plainSocket>;

// Largest single read of a request header or an upload body.
inline constexpr std::size_t readSize = 65536;
inline constexpr std::uint32_t headerLimit = 8192;
// Bounds on reading what a client still sends after we decided to close.
inline constexpr std::chrono::milliseconds lingerTime{2000};
inline constexpr std::size_t lingerBytes = std::size_t{1} << 20;

// Exceptions are bugs here (all I/O reports error codes): let them end the
// process rather than vanish.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A request's header, its fields kept in the connection's arena.
using requestParser = http::request_parser<http::empty_body, arenaAllocator<char>>;

// Feeds the parser what the buffer holds. True once it is done with the
// header or has failed (`ec`); false when it needs more. `used` grows by the
// bytes it took.
inline bool parseBuffered(beast::flat_buffer& buffer, requestParser& parser,
                          boost::system::error_code& ec, std::size_t& used) {
  ec = {};
  while (buffer.size() > 0 && !parser.is_header_done()) {
    const auto n = parser.put(buffer.data(), ec);
    used += n;
    buffer.consume(n);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return parser.is_header_done();
}

// Reads until the parser has the whole header, as Beast's reading of a
// header does, with the same errors: end_of_stream when the client closed
// before a byte of it, partial_message when it closed within it. Gives the
// error and the bytes the parser took.
template <class Stream>
task<std::tuple<boost::system::error_code, std::size_t>> readHeader(Stream& stream,
                                                                     beast::flat_buffer& buffer,
                                                                     requestParser& parser) {
  std::size_t used = 0;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, readSize)), token);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return std::tuple{http::make_error_code(http::error::end_of_stream), used};
      boost::system::error_code end;
      parser.put_eof(end);
      co_return std::tuple{end, used};
    }
    if (ec) co_return std::tuple{ec, used};
    if (parseBuffered(buffer, parser, ec, used)) co_return std::tuple{ec, used};
  }
}

// Writes what the socket takes at once, without suspending: an answer that
// fits the send buffer costs no trip through the scheduler. A TLS stream
// writes nothing here.
template <class Stream, class Buffers>
std::size_t writeNow(Stream& stream, const Buffers& buffers, boost::system::error_code& ec) {
  ec = {};
  if constexpr (isTls<Stream>) {
    return 0;
  } else {
    const std::size_t n = stream.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }
}

// Ends our side of the connection and reads what the client still sends,
// within bounds, so that closing does not reset it: a reset can destroy our
// answer before the client reads it. `buffer` is scratch space.
template <class Stream>
task<void> shutDownAndDrain(Stream& stream, beast::flat_buffer& buffer) {
  auto& socket = beast::get_lowest_layer(stream);
  if constexpr (isTls<Stream>) {
    // Send our close_notify without waiting for the client's: the client
    // may well be waiting for our end of stream first.
    SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream.async_shutdown(token);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  buffer.clear();
  for (std::size_t drained = 0; drained < lingerBytes;) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(readSize), token);
    if (ec) break;
    drained += n;
  }
}

// An abortive close drops whatever is still queued to send at once, where a
// normal one would leave the kernel trying to deliver it for minutes.
template <class Stream>
void closeSocket(Stream& stream, bool abortive) {
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream);
  if (abortive) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace kst::server::detail
