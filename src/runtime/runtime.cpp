#include "runtime/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/asio_error.hpp"
#include "runtime/exception_error.hpp"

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

const error errNoThreads{"cannot start the network threads"};

namespace {
error noThreads(const boost::system::error_code& ec) {
  return error::ofKind(errNoThreads, errNoThreads.message() + ": " + ioError("", ec).message());
}
}  // namespace

int threadCap() noexcept { return processThreadCap.load(); }
void setThreadCap(int threads) noexcept { processThreadCap.store(threads > 0 ? threads : 2); }

struct runtime::exitLatch {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  error failure;  // guarded by mu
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
  // The event loop of a context (its epoll set and wake-up descriptor) is
  // made when the first socket or timer needs it, and Asio throws when it
  // cannot be: made here, for every lane, a shortage of descriptors is one
  // error at the start instead of an exception in the middle of a task.
  for (auto& l : lanes_) {
    try {
      boost::asio::steady_timer readied(l->ctx);
    } catch (const boost::system::system_error& e) {
      fail(noThreads(e.code()));
    } catch (const std::exception&) {
      fail(errorOf(std::current_exception()));
    }
  }
  // Every lane exists before any thread starts: a task may hand work to any.
  for (auto& l : lanes_) {
    {
      std::lock_guard lock(exits_->mu);
      ++exits_->running;
    }
    try {
      l->thread = std::thread([this, ctx = &l->ctx, exits = exits_.get()] {
        // A handler that throws ends only itself: the loop runs on for the
        // other tasks, and the failure is kept for whoever owns the runtime.
        for (;;) {
          try {
            ctx->run();
            break;
          } catch (...) {
            fail(errorOf(std::current_exception()));
          }
        }
        std::lock_guard lock(exits->mu);
        --exits->running;
        exits->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(exits_->mu);
        --exits_->running;
      }
      fail(noThreads(boost::system::error_code(e.code())));
    }
  }
}

void runtime::fail(error e) const {
  std::lock_guard lock(exits_->mu);
  if (!exits_->failure) exits_->failure = std::move(e);
}

error runtime::failure() const {
  std::lock_guard lock(exits_->mu);
  return exits_->failure;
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
