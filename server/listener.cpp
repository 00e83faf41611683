#include "listener.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kst::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> acceptConnections(asio::io_context& context, tcp::acceptor& acceptor,
                                        connections& open, const sessionSettings& settings,
                                        asio::ssl::context* tls) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor.get_executor());
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), token);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or memory, most likely: give connections a moment
      // to end rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(token);
      continue;
    }
    auto ticket = open.admit();
    if (!ticket) continue;  // over the limit: the socket closes as it goes
    boost::system::error_code ignored;
    // Headers and short answers must not wait for Nagle's algorithm.
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      serveTls(std::move(socket), *tls, std::move(*ticket), settings);
    } else {
      servePlain(std::move(socket), std::move(*ticket), settings);
    }
  }
}

}  // namespace kst::server
