/*
 * Races a header read against a timer and turns the outcome into a client endpoint or a reason for
 * the failure. The read loop asks the parser how much the header needs, reads just that much and
 * asks again, because the length may show itself only in steps. Nothing past the header leaves the
 * socket, so the next reader starts at the connection's own first byte.
 */
#include "proxy_intake.hpp"

#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy_header.hpp"

namespace kst::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Reads into `buffer` until the header is whole or wrong.
asio::awaitable<proxyHeader> readHeader(plainSocket& socket, std::vector<unsigned char>& buffer) {
  for (;;) {
    auto header = readProxyHeader(buffer);
    if (header.is != proxyHeader::state::more) co_return header;
    const std::size_t have = buffer.size();
    // The bytes read so far stay in front, since the parser starts over from the first byte each
    // round.
    buffer.resize(header.length);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer.data() + have, header.length - have),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      header.is = proxyHeader::state::invalid;
      header.error = "the connection ended before its PROXY header: " + ec.message();
      co_return header;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<tcp::endpoint>> takeProxyHeader(plainSocket& socket,
                                                              const tcp::endpoint& peer,
                                                              std::chrono::milliseconds within,
                                                              std::string& why) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<unsigned char> buffer;
  asio::steady_timer late(socket.get_executor(), within);
  // A failed read comes back as a value, not an exception: a thrown one would not count as success
  // for ||, which would then wait for the timer although the connection had ended.
  auto ended = co_await (readHeader(socket, buffer) ||
                         late.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1) {
    why = "no PROXY header within " + std::to_string(within.count() / 1000) + " s";
    co_return std::nullopt;
  }
  auto& header = std::get<0>(ended);
  if (header.is != proxyHeader::state::done) {
    why = header.error;
    co_return std::nullopt;
  }
  co_return header.source.value_or(peer);
}

}  // namespace kst::server
