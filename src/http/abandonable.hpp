// Waiting for an operation that cannot be cancelled (name resolution runs
// getaddrinfo on a thread of its own), so that a cancellation of the awaiting
// coroutine still ends the wait at once.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kst {

// Calls `start` with a completion function taking (error_code, T), which must
// be called on `ex`, and waits for it. A cancellation ends the wait with
// operation_aborted; the operation then finishes unobserved.
template <class T, class Start>
boost::asio::awaitable<std::pair<boost::system::error_code, T>> awaitAbandonable(boost::asio::any_io_executor ex,
                                                                                Start start) {
  namespace asio = boost::asio;
  using channel = asio::experimental::channel<void(boost::system::error_code, T)>;
  // Shared with the completion function, which may outlive this wait.
  auto ch = std::make_shared<channel>(ex, 1);
  start([ch](boost::system::error_code ec, T value) { ch->try_send(ec, std::move(value)); });
  auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled) ec = asio::error::operation_aborted;
  co_return std::pair{ec, std::move(value)};
}

}  // namespace kst
