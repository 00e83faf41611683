#include "speedtest/runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>

namespace kst {

namespace {
std::atomic<int> processThreadCap{2};
}

int threadCap() noexcept { return processThreadCap.load(); }
void setThreadCap(int threads) noexcept { processThreadCap.store(threads > 0 ? threads : 2); }

struct runtime::exitLatch {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

runtime::runtime(int threads)
    : exits_(std::make_unique<exitLatch>()),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ctx_.get_executor())) {
  if (threads < 1) threads = 1;
  exits_->running = threads;
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      ctx_.run();
      std::lock_guard lock(exits_->mu);
      --exits_->running;
      exits_->cv.notify_all();
    });
  }
}

void runtime::finish(duration grace) {
  work_.reset();
  {
    std::unique_lock lock(exits_->mu);
    exits_->cv.wait_for(lock, grace, [&] { return exits_->running == 0; });
  }
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

runtime::~runtime() { finish(duration::zero()); }

}  // namespace kst
