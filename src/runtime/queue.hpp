// A queue of values with a fixed capacity that can be closed.
//
// Any thread may send; one consumer receives, either from a coroutine
// (receive) or by blocking a thread of its own (receiveBlocking). After close,
// the values already in the queue are still delivered; only then does
// receiving report the end. Senders never wait: a full or closed queue refuses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kst {

template <class T>
class queue {
 public:
  queue(const boost::asio::any_io_executor& ex, std::size_t capacity) : capacity_(capacity), wake_(ex, 1) {}
  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  // Adds v unless the queue is full or closed; says whether it did.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    notify();
    return true;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next value; nullopt once the queue is closed and empty, or when the
  // wait is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      // A wake-up sent between the check above and this wait stays in the
      // channel, so none is lost.
      auto [ec] = co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return std::nullopt;
    }
  }

  std::optional<T> receiveBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    wake_.close();  // wakes every waiter now and later
  }

 private:
  void notify() {
    cv_.notify_one();
    wake_.try_send(boost::system::error_code{});  // a pending wake-up is enough
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace kst
