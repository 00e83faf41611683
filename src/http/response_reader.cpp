/*
 * Turns the outcome of each read, a byte count and an error code, into a response head, a piece of
 * body or a failure. Nothing defined here waits for I/O. headRead settles how the body is framed,
 * and the body functions then track its end by a byte count, by chunks or by the connection's
 * close. An error that arrives together with bytes is held in pending_ or readErr_ until those
 * bytes have been dealt with. All of this state lasts for one response, until reset().
 */
#include "http/response_reader.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http/client_errors.hpp"
#include "http/connection.hpp"
#include "http/response_reader_io.hpp"
#include "http/status_text.hpp"

namespace kst {

namespace asio = boost::asio;
namespace http = boost::beast::http;

template asio::awaitable<std::pair<responseHead, error>> responseReader::readHead(connection&);
template asio::awaitable<bodyChunk> responseReader::readBody(connection&, std::span<std::byte>);
template asio::awaitable<bodyChunk> responseReader::dropBody(connection&, std::size_t);

static_assert(responseReader::interimLimit == 16, "errTooManyInterim's text names the bound");

responseReader::responseReader() : buf_(bufferSize) {
  // A default flat_buffer reads 512 bytes a call; its limit keeps it from
  // ever growing past this one allocation.
  buf_.reserve(bufferSize);
}

// Keeps the buffer's allocation but drops the bytes in it. limit_ goes back to its maximum, so a
// limit must be set after this call, not before.
void responseReader::reset() noexcept {
  buf_.consume(buf_.size());
  parser_.reset();
  framing_ = framing::none;
  remaining_ = 0;
  ended_ = false;
  keepAlive_ = false;
  failed_ = false;
  pending_ = {};
  chunks_ = {};
  readErr_ = {};
  wire_ = 0;
  limit_ = UINT64_MAX;
  heard_ = false;
  closedUnheard_ = false;
  interim_ = 0;
}

// Bytes still buffered rule out reuse, because the next response's head would be read starting
// from them. So does a held error, even when the body is complete.
bool responseReader::reusable() const noexcept {
  return parser_ && ended_ && !failed_ && !pending_ && keepAlive_ && framing_ != framing::untilClose &&
         buf_.size() == 0;
}

// A Beast parser handles a single message, so each head, interim ones included, needs a new one.
void responseReader::newParser() {
  parser_.emplace();
  // We count body bytes ourselves; the 8 KiB header limit stays.
  parser_->body_limit(boost::none);
}

// Returns nullopt after an interim answer, when the real head is still to come.
std::optional<std::pair<responseHead, error>> responseReader::headRead(const boost::system::error_code& ec) {
  if (ec) {
    failed_ = true;
    // Records a close that came before anything was heard, as opposed to one that cut a response
    // short.
    closedUnheard_ = !heard_ && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
    if (ec == http::error::header_limit) return std::pair{responseHead{}, errHeadTooLong};
    return std::pair{responseHead{}, errReadHeader(ec)};
  }
  const auto& res = parser_->get();
  const unsigned status = res.result_int();
  // A server may send interim answers before the response (101 is handed
  // back as the response). Each is bounded like a head, and so is how many
  // there may be.
  if (isInterim(status)) {
    // The 16th interim answer still passes; the 17th fails the response.
    if (++interim_ <= interimLimit) return std::nullopt;
    failed_ = true;
    return std::pair{responseHead{}, errTooManyInterim};
  }
  // After a 101 the connection speaks another protocol, so it can't carry a further HTTP exchange.
  keepAlive_ = res.keep_alive() && status != 101;
  // Asked first: a message without a body is complete here whatever its headers say about length.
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
  return std::pair{responseHead{status, statusText(status, receivedReason(res))}, error{}};
}

// Answers a body read from state alone, or returns nullopt when bytes are needed. A held error
// comes before the end, so it is reported even if the last bytes arrived with it; it is reported
// once, and later reads get errResponseFailed.
std::optional<bodyChunk> responseReader::bodyGate(sink out) {
  if (!parser_) return bodyChunk{.err = errNoResponse};
  if (pending_) {
    failed_ = true;
    return bodyChunk{.err = std::exchange(pending_, {})};
  }
  if (failed_) return bodyChunk{.err = errResponseFailed};
  if (ended_) return bodyChunk{.end = true};
  if (out.size == 0) return bodyChunk{};
  return std::nullopt;
}

// A dropping sink has no memory to copy to, so its bytes are only counted and consumed.
std::size_t responseReader::takeBuffered(sink out) {
  const std::size_t n = out.drops() ? std::min(out.size, buf_.size())
                                    : asio::buffer_copy(asio::buffer(out.to, out.size), buf_.data());
  buf_.consume(n);
  return n;
}

// Bounded by the room left: asking the buffer for more than its limit would throw.
asio::mutable_buffer responseReader::scratch(std::size_t max) {
  return buf_.prepare(std::min(max, bufferSize - buf_.size()));
}

responseReader::sink responseReader::countedLimit(sink out) const {
  // Never ask for more than the body has left: what follows it is not ours.
  return out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size, remaining_)));
}

// Relies on n being at most remaining_, as countedLimit ensures; otherwise the subtraction would
// wrap. With 100 bytes left, a read of 60 and an error returns the 60, leaves 40 and keeps the
// error for the next read.
bodyChunk responseReader::countedRead(std::size_t n, const boost::system::error_code& ec) {
  remaining_ -= n;
  ended_ = remaining_ == 0;
  if (ec) {
    if (n == 0) {
      failed_ = true;
      return bodyChunk{.err = errReadFramedBody(ec)};
    }
    pending_ = errReadFramedBody(ec);
  }
  return bodyChunk{.n = n};
}

bodyChunk responseReader::failWith(const error& e) {
  failed_ = true;
  return bodyChunk{.err = e};
}

// Chunk framing counts towards the limit as well as data. Reaching the limit exactly is allowed.
std::optional<bodyChunk> responseReader::overLimit(std::uint64_t n) {
  wire_ += n;
  if (wire_ > limit_) return failWith(bodyTooLong(limit_));
  return std::nullopt;
}

// Decodes what is buffered, and returns nullopt when more must be read from the connection first.
std::optional<bodyChunk> responseReader::chunkedStep(sink out) {
  const auto in = buf_.data();
  const auto step = chunks_.frame(std::string_view(static_cast<const char*>(in.data()), in.size()));
  buf_.consume(step.used);
  if (auto over = overLimit(step.used)) return over;
  switch (step.now) {
    case chunkDecoder::status::bad: return failWith(errReadBody(http::error::bad_chunk));
    case chunkDecoder::status::lineTooLong: return failWith(errChunkLineTooLong);
    case chunkDecoder::status::trailerTooLong: return failWith(errTrailerTooLong);
    case chunkDecoder::status::done:
      ended_ = true;
      // The connection broke right after the end: the body is whole, the
      // connection is not for another request.
      if (readErr_) keepAlive_ = false;
      return bodyChunk{.end = true};
    case chunkDecoder::status::data:
      if (buf_.size() > 0) {
        const auto left = std::min<std::uint64_t>(chunks_.dataLeft(), out.size);
        // With 50 bytes buffered, 30 left in the chunk and room for 100, this takes 30; the other
        // 20 wait for the next step, which decodes them as framing.
        const std::size_t n = takeBuffered(out.first(static_cast<std::size_t>(left)));
        chunks_.took(n);
        if (auto over = overLimit(n)) return over;
        return bodyChunk{.n = n};
      }
      break;
    case chunkDecoder::status::framing: break;
  }
  // Reached only when the buffer could yield neither data nor the end, so the error kept by
  // chunkedRead doesn't overtake bytes that came with it.
  if (readErr_) return failWith(std::exchange(readErr_, {}));
  return std::nullopt;
}

// Where a read may bypass the buffer: nowhere while it holds bytes, which come first in the
// stream, and never past the current chunk's data, since the framing after it must be decoded.
responseReader::sink responseReader::chunkedDirect(sink out) const {
  if (buf_.size() > 0) return {};
  return out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size, chunks_.dataLeft())));
}

std::optional<bodyChunk> responseReader::chunkedRead(std::size_t n, const boost::system::error_code& ec, bool direct) {
  if (ec) {
    if (n == 0) return failWith(errReadFramedBody(ec));
    readErr_ = errReadFramedBody(ec);
  }
  if (!direct) return std::nullopt;  // framing or data in the buffer: decoded by the next step
  chunks_.took(n);
  if (auto over = overLimit(n)) return over;
  // The caller gets these bytes now; bodyGate reports the error on the next read.
  if (readErr_) pending_ = std::exchange(readErr_, {});
  return bodyChunk{.n = n};
}

bodyChunk responseReader::untilCloseRead(std::size_t n, const boost::system::error_code& ec) {
  if (n > 0) {
    if (ec && ec != asio::error::eof) pending_ = errReadBody(ec);
    // Bytes that come with a clean close are returned first; the next read then reports the end.
    ended_ = ec == asio::error::eof;
    return bodyChunk{.n = n};
  }
  // Only a clean close ends such a body. Over TLS a close without close_notify
  // (stream_truncated) could be a cut made by someone else.
  if (ec == asio::error::eof) {
    ended_ = true;
    return bodyChunk{.end = true};
  }
  failed_ = true;
  return bodyChunk{.err = errReadBody(ec)};
}

}  // namespace kst
