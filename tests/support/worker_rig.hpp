// One worker on a small runtime of its own, against a service at a URL, with
// a way to run its coroutines to completion from the calling thread: what
// worker tests and the worker benchmark drive.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "main/config.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/worker.hpp"

namespace kst::testing {

class workerRig {
 public:
  struct options {
    duration window = std::chrono::milliseconds(300);
    duration drain = std::chrono::seconds(1);
    int threads = 2;
  };

  workerRig(const std::string& url, mode dir = modeDown) : workerRig(url, dir, options{}) {}
  workerRig(const std::string& url, mode dir, options o);
  workerRig(const workerRig&) = delete;
  workerRig& operator=(const workerRig&) = delete;
  // Closes the worker's idle connections on its strand, where the client lives.
  ~workerRig();

  // Runs `op` on the worker's strand and waits for its value.
  template <class T>
  T await(boost::asio::awaitable<T> op) {
    std::promise<T> p;
    boost::asio::co_spawn(w->ex, std::move(op), [&](std::exception_ptr ep, T v) {
      if (ep) std::rethrow_exception(ep);
      p.set_value(std::move(v));
    });
    return p.get_future().get();
  }

  std::pair<duration, error> exchange(mode kind, std::int64_t size, bool measuring, scope sc = scope::background()) {
    return await(doExchange(*w, sc, kind, size, measuring));
  }

  runtime rt;
  config cfg;
  std::shared_ptr<worker> w;
};

}  // namespace kst::testing
