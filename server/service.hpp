// The speed-test service in-process: what the executable runs, and what tests
// start without spawning a process.
#pragma once

#include <memory>
#include <string>

#include "options.hpp"

namespace kst::server {

// Why the service could not start, in words for a user; empty on success.
struct startError {
  std::string message;
  explicit operator bool() const noexcept { return !message.empty(); }
};

class service {
 public:
  service();
  ~service();  // stops
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Binds, listens and starts the I/O threads. Once per service.
  startError start(const options& opts);

  // Stops accepting, closes every connection and joins the threads. Safe to
  // call more than once, from one thread at a time, never from the service's
  // own threads.
  void stop();

  // The bound port (the real one when 0 was asked); 0 before start.
  unsigned short port() const;
  // "http://127.0.0.1:PORT", "https://[::1]:PORT", ... ; empty before start.
  std::string url() const;
  // Connections open at this moment.
  std::size_t openConnections() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace kst::server
