// A signal that is only ever closed, once: tasks wait for it, from coroutines
// or blocking threads, and every waiter past or future sees it closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kst {

class event {
 public:
  explicit event(const boost::asio::any_io_executor& ex) : ch_(ex, 0) {}
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return;
    }
    cv_.notify_all();
    ch_.close();
  }

  // Returns once the signal is closed, or when the wait is cancelled.
  boost::asio::awaitable<void> wait() {
    if (closed_.load()) co_return;
    // A close between the test and the wait is seen: a closed channel
    // completes every receive at once.
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void waitBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace kst
