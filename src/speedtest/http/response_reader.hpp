// Reads responses off one connection: the head through Beast's parser, the
// body by its framing. A Content-Length body is read straight from the
// connection into the caller's buffer (one copy, as large as that buffer);
// chunked bodies go through the parser; a body without framing lasts until
// the peer closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "speedtest/http/client.hpp"
#include "speedtest/http/connection.hpp"

namespace kst {

class responseReader {
 public:
  responseReader();

  // Reads the head of the next response, passing over interim (1xx) ones.
  boost::asio::awaitable<std::pair<responseHead, error>> readHead(connection& c);

  // The next bytes of the body; see bodyChunk.
  boost::asio::awaitable<bodyChunk> readBody(connection& c, std::span<std::byte> out);

  // Whether the response was read to its end, with nothing after it, and
  // leaves the connection open for the next request.
  bool reusable() const noexcept;

  // Forgets the response and any buffered bytes (for a new connection).
  void reset() noexcept;

 private:
  enum class framing { none, length, chunked, untilClose };

  boost::asio::awaitable<bodyChunk> readCounted(connection& c, std::span<std::byte> out);
  boost::asio::awaitable<bodyChunk> readChunked(connection& c, std::span<std::byte> out);
  boost::asio::awaitable<bodyChunk> readUntilClose(connection& c, std::span<std::byte> out);
  std::size_t takeBuffered(std::span<std::byte> out);

  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  framing framing_ = framing::none;
  std::uint64_t remaining_ = 0;  // of a Content-Length body
  bool ended_ = false;           // the body reached its end as framed
  bool keepAlive_ = false;
  bool failed_ = false;
  error pending_;                // an error that came with the last bytes handed over
};

}  // namespace kst
