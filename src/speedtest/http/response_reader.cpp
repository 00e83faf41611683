/*
 * Decodes the responses that arrive on one connection. readHead parses a head and settles how the
 * body is framed; readBody is then called again and again, each call handing over some bytes, the
 * end or an error. The paths share buf_, which may already hold body bytes that came in with the
 * head, so these are used before the socket is read. An error that arrives together with bytes
 * waits in pending_ for the next call, and reusable judges the state left at the end.
 */
#include "speedtest/http/response_reader.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "speedtest/http/status_text.hpp"
#include "speedtest/runtime/asio_error.hpp"

namespace kst {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t bufferSize = 65536;

// For bodies whose framing says more was due: the three ways an early close can show up share one
// message, and other failures keep their own code's text.
error bodyError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message) {
    return error("read response body: connection closed before the end of the body");
  }
  return ioError("read response body", ec);
}

}  // namespace

responseReader::responseReader() {
  // A default flat_buffer reads 512 bytes a call.
  buf_.reserve(bufferSize);
}

// Consuming empties buf_ but keeps its allocation, so the constructor's reserve goes on serving.
// readHead starts here, so bytes left over from an earlier response are dropped, not parsed as the
// next head.
void responseReader::reset() noexcept {
  buf_.consume(buf_.size());
  parser_.reset();
  framing_ = framing::none;
  remaining_ = 0;
  ended_ = false;
  keepAlive_ = false;
  failed_ = false;
  pending_ = {};
}

// False before a first head has been read, as parser_ is empty then. A body that lasts until the
// close has used up its connection, and leftover bytes in buf_ would be mistaken for the next
// answer.
bool responseReader::reusable() const noexcept {
  return parser_ && ended_ && !failed_ && !pending_ && keepAlive_ && framing_ != framing::untilClose &&
         buf_.size() == 0;
}

asio::awaitable<std::pair<responseHead, error>> responseReader::readHead(connection& c) {
  reset();
  for (;;) {
    // A Beast parser handles one message, so each interim answer needs a new one. buf_ is kept
    // between passes, because the final head may have arrived in the same read as the interim one.
    parser_.emplace();
    // We count body bytes ourselves; the 8 KiB header limit stays.
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(c, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failed_ = true;
      co_return std::pair{responseHead{}, ioError("read response header", ec)};
    }
    const auto& res = parser_->get();
    const unsigned status = res.result_int();
    // A server may send interim answers before the response; 101 would end
    // HTTP on this connection and is handed back as the response.
    if (status >= 100 && status < 200 && status != 101) continue;
    keepAlive_ = res.keep_alive() && status != 101;
    // Done right after the head means no body follows, as with a 204; the response then counts as
    // ended before readBody is called.
    if (parser_->is_done()) {
      framing_ = framing::none;
      ended_ = true;
    } else if (parser_->chunked()) {
      framing_ = framing::chunked;
    } else if (auto length = parser_->content_length()) {
      framing_ = framing::length;
      remaining_ = *length;
      ended_ = remaining_ == 0;
    } else {
      framing_ = framing::untilClose;
    }
    co_return std::pair{responseHead{status, statusText(status, res.reason())}, error{}};
  }
}

asio::awaitable<bodyChunk> responseReader::readBody(connection& c, std::span<std::byte> out) {
  if (!parser_) co_return bodyChunk{.err = error("no response to read")};
  // Checked before ended_, so an error that came with the last bytes is reported instead of a
  // normal end. It is handed over once; later calls get the "already failed" error.
  if (pending_) {
    failed_ = true;
    co_return bodyChunk{.err = std::exchange(pending_, {})};
  }
  if (failed_) co_return bodyChunk{.err = error("the response already failed")};
  if (ended_) co_return bodyChunk{.end = true};
  if (out.empty()) co_return bodyChunk{};
  switch (framing_) {
    case framing::length: co_return co_await readCounted(c, out);
    case framing::chunked: co_return co_await readChunked(c, out);
    case framing::untilClose: co_return co_await readUntilClose(c, out);
    case framing::none: break;
  }
  ended_ = true;
  co_return bodyChunk{.end = true};
}

// Copies whichever is smaller, the buffered bytes or the room: with 300 buffered and room for 100,
// it returns 100 and leaves 200 for the next call.
std::size_t responseReader::takeBuffered(std::span<std::byte> out) {
  const std::size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), buf_.data());
  buf_.consume(n);
  return n;
}

asio::awaitable<bodyChunk> responseReader::readCounted(connection& c, std::span<std::byte> out) {
  // Never ask for more than the body has left: what follows it is not ours.
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_)));
  std::size_t n = 0;
  boost::system::error_code ec;
  if (buf_.size() > 0) {
    n = takeBuffered(out);
  } else {
    std::tie(ec, n) = co_await c.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  }
  remaining_ -= n;
  // The end is not reported with the last bytes but by the next readBody call. With 1000 remaining
  // and 300 buffered, this call hands over 300 and leaves 700.
  ended_ = remaining_ == 0;
  if (ec) {
    if (n == 0) {
      failed_ = true;
      co_return bodyChunk{.err = bodyError(ec)};
    }
    pending_ = bodyError(ec);
  }
  co_return bodyChunk{.n = n};
}

asio::awaitable<bodyChunk> responseReader::readChunked(connection& c, std::span<std::byte> out) {
  for (;;) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    auto [ec, unused] = co_await http::async_read_some(c, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    // The parser lowers body.size as it fills the caller's buffer, so the difference is what it
    // wrote: room for 100 with 30 left over means 70 bytes.
    const std::size_t n = out.size() - parser_->get().body().size;
    // The parser reports a full buffer as need_buffer: that is a chunk handed over.
    if (ec == http::error::need_buffer) ec = {};
    ended_ = !ec && parser_->is_done();
    if (ec) {
      if (n == 0) {
        failed_ = true;
        co_return bodyChunk{.err = bodyError(ec)};
      }
      pending_ = bodyError(ec);
    }
    // A read may yield only chunk framing and no body bytes; the loop then reads again, so the
    // caller gets no empty chunk.
    if (n > 0) co_return bodyChunk{.n = n};
    if (ended_) co_return bodyChunk{.end = true};
  }
}

asio::awaitable<bodyChunk> responseReader::readUntilClose(connection& c, std::span<std::byte> out) {
  if (buf_.size() > 0) co_return bodyChunk{.n = takeBuffered(out)};
  auto [ec, n] = co_await c.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  if (n > 0) {
    if (ec && ec != asio::error::eof) pending_ = ioError("read response body", ec);
    // Here end of file is the normal end, so bytes that come with it are handed over first and the
    // next call reports the end.
    ended_ = ec == asio::error::eof;
    co_return bodyChunk{.n = n};
  }
  // Only a clean close ends such a body. Over TLS a close without close_notify
  // (stream_truncated) could be a cut made by someone else.
  if (ec == asio::error::eof) {
    ended_ = true;
    co_return bodyChunk{.end = true};
  }
  failed_ = true;
  co_return bodyChunk{.err = ioError("read response body", ec)};
}

}  // namespace kst
