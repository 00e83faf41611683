// Writes a request over any Asio stream (the connection, or an in-memory
// stream in tests): the head, then the body in the slices it hands out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "speedtest/http/request_body.hpp"

namespace kst {

// The largest slice asked of a body for one write.
inline constexpr std::size_t requestWriteSlice = 65536;

// Writes `head`, then the body (if any) to its end; the first slice goes out
// with the head in one gathered write. The first failure ends the writing.
// `written`, when given, receives how many bytes went out.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeRequest(Stream& s, std::string_view head, requestBody* body,
                                                               std::uint64_t* written = nullptr) {
  namespace asio = boost::asio;
  const auto first = body ? body->take(requestWriteSlice) : std::span<const std::byte>{};
  const std::array<asio::const_buffer, 2> start{asio::buffer(head), asio::buffer(first.data(), first.size())};
  auto [ec, n] = co_await asio::async_write(s, start, asio::as_tuple(asio::use_awaitable));
  std::uint64_t total = n;
  while (!ec && body) {
    const auto slice = body->take(requestWriteSlice);
    if (slice.empty()) break;
    std::tie(ec, n) =
        co_await asio::async_write(s, asio::buffer(slice.data(), slice.size()), asio::as_tuple(asio::use_awaitable));
    total += n;
  }
  if (written) *written = total;
  co_return ec;
}

}  // namespace kst
