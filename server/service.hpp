// The speed-test service in-process: what the executable runs, and what tests
// start without spawning a process.
#pragma once

#include <chrono>
#include <cstdio>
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
  // Events are logged to `log`.
  explicit service(std::FILE* log = stderr);
  ~service();  // stops
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Binds, listens and starts the I/O threads. Once per service.
  startError start(const options& opts);

  // Stops accepting, closes every connection, joins the threads and logs the
  // stop. Safe to call more than once, from one thread at a time, never from
  // the service's own threads.
  void stop();

  // Begins a drained stop: the listeners close and nothing new is accepted,
  // while the connections open go on being served until they end or stop()
  // ends them. `within` is how long the caller lets them go on, for the log.
  // The same threading rules as stop().
  void drain(std::chrono::milliseconds within);

  // Loads the TLS certificate and key again from the files it started with;
  // new handshakes use them, connections open already keep the old pair.
  // When they do not load, the old pair stays. Logs either way; the error,
  // empty on success, says why.
  startError reloadTls();

  // The bound port (the real one when 0 was asked); 0 before start.
  unsigned short port() const;
  // "http://127.0.0.1:PORT", "https://[::1]:PORT", ... ; empty before start.
  std::string url() const;
  // "http://127.0.0.1:PORT/metrics"; empty without a metrics listener.
  std::string metricsUrl() const;
  // Connections open at this moment.
  std::size_t openConnections() const;

 private:
  struct state;
  std::FILE* log_;
  std::unique_ptr<state> state_;
};

}  // namespace kst::server
