// The threads that run the program's tasks: one io_context, run by a capped
// number of threads. Blocking work (writing to standard output) never runs on
// them; it stays on the thread that owns the runtime.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "speedtest/runtime/clock.hpp"

namespace kst {

// The process's parallelism cap: how many threads run tasks at once. Two
// unless the process sets it; the program's entry point does, before any run,
// from its own settings. A cap below 1 sets two.
int threadCap() noexcept;
void setThreadCap(int threads) noexcept;

class runtime {
 public:
  explicit runtime(int threads = threadCap());
  runtime(const runtime&) = delete;
  runtime& operator=(const runtime&) = delete;
  // Stops the context and joins the threads; unfinished tasks are destroyed.
  ~runtime();

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  // Lets the threads leave once no work is left, waiting at most `grace` for
  // that; then stops whatever is left and joins them.
  void finish(duration grace);

 private:
  struct exitLatch;
  boost::asio::io_context ctx_;
  std::unique_ptr<exitLatch> exits_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace kst
