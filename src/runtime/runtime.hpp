// The threads that run the program's tasks: a capped number of threads, each
// running its own io_context. A task stays on the thread whose executor it was
// given, with its sockets in that thread's epoll set, so a connection's
// readiness, its completion and its coroutine all happen on one thread without
// a hand-off (a shared context woke the other thread for about every other
// completion: measured a third of the client's CPU per GB over https). Blocking
// work (writing to standard output) never runs on them; it stays on the thread
// that owns the runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime_errors.hpp"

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
  // Stops the contexts and joins the threads; unfinished tasks are destroyed.
  ~runtime();

  // The next thread's executor, in turn: tasks given executors from
  // successive calls are spread evenly over the threads. Safe from any thread.
  boost::asio::any_io_executor executor();
  std::size_t threads() const noexcept { return lanes_.size(); }

  // Lets the threads leave once no work is left, waiting at most `grace` for
  // that; then stops whatever is left and joins them.
  void finish(duration grace);

  // What went wrong with the runtime itself, or no error: a thread or an
  // event loop that could not be started (too few descriptors or threads
  // allowed; nothing then runs on that lane), or a task that ended by an
  // exception (the thread catches it and runs on). The first one is kept;
  // the first kind wraps errNoThreads.
  // Safe from any thread.
  error failure() const;

 private:
  struct lane;
  struct exitLatch;
  void fail(error e) const;
  std::unique_ptr<exitLatch> exits_;
  std::vector<std::unique_ptr<lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kst
