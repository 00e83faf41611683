// The I/O of responseReader, for any stream with async_read_some. Include it
// only where the reader is instantiated for a stream type: the connection's
// instantiation lives in response_reader.cpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "speedtest/http/response_reader.hpp"

namespace kst {

// Each pass parses one head with a new parser. headRead judges the outcome: a value, be it a head
// or an error, ends the loop, and no value means another head is to be read.
template <class Stream>
boost::asio::awaitable<std::pair<responseHead, error>> responseReader::readHead(Stream& s) {
  namespace asio = boost::asio;
  reset();
  for (;;) {
    newParser();
    auto [ec, n] =
        co_await boost::beast::http::async_read_header(s, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
    // Stays set once any byte has come, through later passes too. n counts what the parser
    // consumed, so an unfinished head may show only as bytes still sitting in buf_.
    heard_ = heard_ || n > 0 || buf_.size() > 0;
    if (auto head = headRead(ec)) co_return std::move(*head);
  }
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readBody(Stream& s, std::span<std::byte> out) {
  // bodyGate may settle the call without any I/O; the framing is consulted only when it returns
  // nothing.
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

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readCounted(Stream& s, std::span<std::byte> out) {
  namespace asio = boost::asio;
  out = countedLimit(out);
  // Bytes already buffered came before anything still on the stream, so they go first and without
  // waiting. Both paths end in countedRead, this one with an empty error code.
  if (buf_.size() > 0) co_return countedRead(takeBuffered(out), {});
  auto [ec, n] = co_await s.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  co_return countedRead(n, ec);
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readChunked(Stream& s, std::span<std::byte> out) {
  namespace asio = boost::asio;
  for (;;) {
    // Tried before each read, so a chunk that needs no further input is returned without waiting
    // on the stream.
    if (auto chunk = chunkedStep(out)) co_return std::move(*chunk);
    const auto direct = chunkedDirect(out);
    // An empty direct span sends the read into buf_; otherwise the stream fills that span itself,
    // sparing the copy through the buffer.
    auto target = direct.empty() ? buf_.prepare(bufferSize) : asio::buffer(direct.data(), direct.size());
    auto [ec, n] = co_await s.async_read_some(target, asio::as_tuple(asio::use_awaitable));
    // Prepared space joins the readable part of buf_ only on commit, so this comes before
    // chunkedRead. A direct read never touched buf_ and must not be committed.
    if (direct.empty()) buf_.commit(n);
    if (auto chunk = chunkedRead(n, ec, !direct.empty())) co_return std::move(*chunk);
  }
}

template <class Stream>
boost::asio::awaitable<bodyChunk> responseReader::readUntilClose(Stream& s, std::span<std::byte> out) {
  namespace asio = boost::asio;
  if (buf_.size() > 0) co_return bodyChunk{.n = takeBuffered(out)};
  auto [ec, n] = co_await s.async_read_some(asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  // Count and error are passed on together, since one read may bring both.
  co_return untilCloseRead(n, ec);
}

}  // namespace kst
