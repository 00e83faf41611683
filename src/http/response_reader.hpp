// Reads responses off one stream: the head through Beast's parser, the body
// by its framing. A Content-Length body is read straight from the stream into
// the caller's buffer (one copy, as large as that buffer); chunked bodies are
// decoded by chunkDecoder, their data read straight into the caller's buffer
// where none is buffered; a body without framing lasts until the peer closes.
//
// A body whose bytes only need counting can be dropped instead of read
// (dropBody): a stream that can drop bytes without handing them over (the
// connection: in the kernel without TLS, into a scratch region of its thread
// with TLS) does so, never past the body's end as framed; any other stream
// reads them into the free space of the read buffer, which is then
// forgotten. The framing is read and checked the same
// either way.
//
// What is buffered has a bound: the head 8 KiB (Beast's header limit, status
// line included), at most interimLimit interim (1xx) answers before it, the
// read buffer bufferSize, and the chunked framing is checked as it passes
// without being kept (chunkDecoder's line and trailer bounds). A caller may
// also bound a body's bytes on the wire, framing included.
//
// The reading works over any Asio stream (the connection, or an in-memory
// stream in tests): its coroutines are templates defined in
// response_reader_io.hpp and instantiated for `connection` in
// response_reader.cpp. What they decide without I/O lives in this class's
// plain members, shared by every stream type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"
#include "http/response_reader_chunks.hpp"

namespace kst {

class connection;

class responseReader {
 public:
  responseReader();

  // Reads the head of the next response, passing over interim (1xx) ones.
  template <class Stream>
  boost::asio::awaitable<std::pair<responseHead, error>> readHead(Stream& s);

  // The next bytes of the body; see bodyChunk.
  template <class Stream>
  boost::asio::awaitable<bodyChunk> readBody(Stream& s, std::span<std::byte> out);

  // The same, but the next at most `max` bytes of the body are dropped rather
  // than handed over: only their count comes back.
  template <class Stream>
  boost::asio::awaitable<bodyChunk> dropBody(Stream& s, std::size_t max);

  // Whether the response was read to its end, with nothing after it, and
  // leaves the connection open for the next request.
  bool reusable() const noexcept;

  // Forgets the response and any buffered bytes (for a new connection).
  void reset() noexcept;

  // Bounds the current response's body as it comes over the wire, chunked
  // framing included: past `bytes`, reading it fails with errBodyTooLong.
  void limitBody(std::uint64_t bytes) noexcept { limit_ = bytes; }

  // Whether the last head read failed because the peer closed or reset the
  // connection before any byte of a response arrived.
  bool closedUnheard() const noexcept { return closedUnheard_; }

  // The most interim answers one response may come after.
  static constexpr int interimLimit = 16;
  // The one read buffer of a connection: a head (8 KiB at most) with what
  // follows it, and chunked framing.
  static constexpr std::size_t bufferSize = 16384;

 private:
  enum class framing { none, length, chunked, untilClose };

  // Where body bytes go: `size` bytes at `to`, or with `to` null, nowhere
  // (dropped, only counted).
  struct sink {
    std::byte* to = nullptr;
    std::size_t size = 0;
    bool drops() const noexcept { return to == nullptr; }
    sink first(std::size_t n) const noexcept { return {to, n < size ? n : size}; }
  };

  template <class Stream>
  boost::asio::awaitable<bodyChunk> readInto(Stream& s, sink out);
  template <class Stream>
  boost::asio::awaitable<bodyChunk> readCounted(Stream& s, sink out);
  template <class Stream>
  boost::asio::awaitable<bodyChunk> readChunked(Stream& s, sink out);
  template <class Stream>
  boost::asio::awaitable<bodyChunk> readUntilClose(Stream& s, sink out);
  // One read of the stream into `out` (the read buffer being empty).
  template <class Stream>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(Stream& s, sink out);

  // The decisions around each read, without I/O.
  void newParser();
  // After a head was read: the response's head, or nothing for an interim one.
  std::optional<std::pair<responseHead, error>> headRead(const boost::system::error_code& ec);
  // Before a body read: the answer when no read is needed.
  std::optional<bodyChunk> bodyGate(sink out);
  sink countedLimit(sink out) const;
  bodyChunk countedRead(std::size_t n, const boost::system::error_code& ec);
  // The answer from what is buffered, or nothing when a read must come first.
  std::optional<bodyChunk> chunkedStep(sink out);
  // Where the next read goes: straight into `out` while inside chunk data
  // with nothing buffered (an empty sink: into the read buffer).
  sink chunkedDirect(sink out) const;
  std::optional<bodyChunk> chunkedRead(std::size_t n, const boost::system::error_code& ec, bool direct);
  std::optional<bodyChunk> overLimit(std::uint64_t n);
  bodyChunk failWith(const error& e);
  bodyChunk untilCloseRead(std::size_t n, const boost::system::error_code& ec);
  std::size_t takeBuffered(sink out);
  // The free space of the read buffer, for bytes read only to be dropped.
  boost::asio::mutable_buffer scratch(std::size_t max);

  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  framing framing_ = framing::none;
  std::uint64_t remaining_ = 0;  // of a Content-Length body
  bool ended_ = false;           // the body reached its end as framed
  bool keepAlive_ = false;
  bool failed_ = false;
  error pending_;                // an error that came with the last bytes handed over
  chunkDecoder chunks_;
  error readErr_;                // a read that failed after bringing bytes, told once they are used
  std::uint64_t wire_ = 0;       // body bytes on the wire so far, framing included
  std::uint64_t limit_ = UINT64_MAX;
  bool heard_ = false;           // a byte of a response arrived
  bool closedUnheard_ = false;
  int interim_ = 0;              // interim answers read before the response
};

// The connection's instantiations, compiled once in response_reader.cpp.
extern template boost::asio::awaitable<std::pair<responseHead, error>> responseReader::readHead(connection&);
extern template boost::asio::awaitable<bodyChunk> responseReader::readBody(connection&, std::span<std::byte>);
extern template boost::asio::awaitable<bodyChunk> responseReader::dropBody(connection&, std::size_t);

}  // namespace kst
