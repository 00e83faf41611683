// Running an asynchronous operation under a cancellation scope.
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/exception_error.hpp"
#include "runtime/scope.hpp"

namespace kst {

// Runs `op` as a child task on the caller's executor, which must be a strand
// (or single-threaded) because the cancellation is delivered there. When `sc`
// ends, from any thread, the operation in flight completes with
// operation_aborted and the task can start no further operation. A failure
// after the scope ended is reported as the scope's error; a success stays a
// success. An exception never leaves it: it comes back as an error.
inline boost::asio::awaitable<error> underScope(scope sc, boost::asio::awaitable<error> op) {
  namespace asio = boost::asio;
  if (auto e = sc.err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto hook = sc.onEnd([ex, sig] {
    asio::post(ex, [sig] { sig->emit(asio::cancellation_type::terminal); });
  });
  auto [ep, e] = co_await asio::co_spawn(ex, std::move(op),
                                         asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
  if (!ep && !e) co_return error{};
  if (auto ended = sc.err()) co_return ended;
  // A cancelled task throws when it tries another operation; without a
  // cancellation an exception is a failure of its own (Asio throws, for
  // one, when it cannot make what a socket needs), and becomes an error.
  if (ep) co_return errorOf(ep);
  co_return e;
}

}  // namespace kst
