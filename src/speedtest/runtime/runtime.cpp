#include "speedtest/runtime/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kst {

namespace {
std::atomic<int> processThreadCap{2};

// An io_context whose pending work can be destroyed before the context
// itself: unfinished tasks on one thread may own sockets or timers of another,
// so every context drops its tasks before any context goes away.
struct laneContext : boost::asio::io_context {
  laneContext() : boost::asio::io_context(1) {}
  void dropPendingWork() { shutdown(); }
};
}  // namespace

int threadCap() noexcept { return processThreadCap.load(); }
void setThreadCap(int threads) noexcept { processThreadCap.store(threads > 0 ? threads : 2); }

struct runtime::exitLatch {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// One thread and the context only it runs. The hint of one thread lets the
// context queue the thread's own posts without taking its lock.
struct runtime::lane {
  laneContext ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ctx.get_executor()};
  std::thread thread;
};

runtime::runtime(int threads) : exits_(std::make_unique<exitLatch>()) {
  if (threads < 1) threads = 1;
  const auto n = static_cast<std::size_t>(threads);
  lanes_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<lane>());
  exits_->running = n;
  // Every lane exists before any thread starts: a task may hand work to any.
  for (auto& l : lanes_) {
    l->thread = std::thread([ctx = &l->ctx, exits = exits_.get()] {
      ctx->run();
      std::lock_guard lock(exits->mu);
      --exits->running;
      exits->cv.notify_all();
    });
  }
}

boost::asio::any_io_executor runtime::executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[i]->ctx.get_executor();
}

void runtime::finish(duration grace) {
  for (auto& l : lanes_) l->work.reset();
  {
    std::unique_lock lock(exits_->mu);
    exits_->cv.wait_for(lock, grace, [&] { return exits_->running == 0; });
  }
  for (auto& l : lanes_) l->ctx.stop();
  for (auto& l : lanes_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

runtime::~runtime() {
  finish(duration::zero());
  for (auto& l : lanes_) l->ctx.dropPendingWork();
}

}  // namespace kst
