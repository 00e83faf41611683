// The I/O of responseReader, for any stream with async_read_some. Include it
// only where the reader is instantiated for a stream type: the connection's
// instantiation lives in response_reader.cpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "http/response_reader.hpp"

namespace kst {

template <class Stream>
boost::asio::awaitable<std::pair<responseHead, error>> responseReader::readHead(Stream& s) {
  namespace asio = boost::asio;
  reset();
  for (;;) {
    newParser();
    auto [ec, n] =
        co_await boost::beast::http::async_read_header(s, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    heard_ = heard_ || n > 0 || buf_.size() > 0;
    if (auto head = headRead(ec)) co_return std::move(*head);
  }
}

// Not coroutines themselves: one frame less for every read.
template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readBody(Stream& s, std::span<std::byte> out) {
  return readInto(s, sink{out.data(), out.size()});
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::dropBody(Stream& s, std::size_t max) {
  return readInto(s, sink{nullptr, max});
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readInto(Stream& s, sink out) {
  if (auto decided = bodyGate(out)) co_return std::move(*decided);
  switch (framing_) {
    case framing::length: co_return co_await readCounted(s, out);
    case framing::chunked: co_return co_await readChunked(s, out);
    case framing::untilClose: co_return co_await readUntilClose(s, out);
    case framing::none: break;
  }
  ended_ = true;
  co_return bodyChunk{.end = true};
}

// Not a coroutine itself: one frame less for every read.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> responseReader::readSome(Stream& s,
                                                                                                   sink out) {
  namespace asio = boost::asio;
  if (!out.drops()) return s.async_read_some(asio::buffer(out.to, out.size), asio::as_tuple(asio::use_awaitable));
  // A stream that can drop bytes without handing them over does so; any
  // other reads them into the read buffer, which the next read overwrites.
  if constexpr (requires { s.dropSome(out.size); }) {
    return s.dropSome(out.size);
  } else {
    return s.async_read_some(scratch(out.size), asio::as_tuple(asio::use_awaitable));
  }
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readCounted(Stream& s, sink out) {
  out = countedLimit(out);
  if (buf_.size() > 0) co_return countedRead(takeBuffered(out), {});
  auto [ec, n] = co_await readSome(s, out);
  co_return countedRead(n, ec);
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readChunked(Stream& s, sink out) {
  for (;;) {
    if (auto chunk = chunkedStep(out)) co_return std::move(*chunk);
    const sink direct = chunkedDirect(out);
    const bool toBuffer = direct.size == 0;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (toBuffer) {
      std::tie(ec, n) = co_await s.async_read_some(buf_.prepare(bufferSize - buf_.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
      buf_.commit(n);
    } else {
      std::tie(ec, n) = co_await readSome(s, direct);
    }
    if (auto chunk = chunkedRead(n, ec, !toBuffer)) co_return std::move(*chunk);
  }
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readUntilClose(Stream& s, sink out) {
  if (buf_.size() > 0) co_return bodyChunk{.n = takeBuffered(out)};
  auto [ec, n] = co_await readSome(s, out);
  co_return untilCloseRead(n, ec);
}

}  // namespace kst
