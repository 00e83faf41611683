// A small speed-test service for tests of whole runs: plain blocking sockets,
// a thread per connection, loopback only. It answers the three exchanges
// correctly unless a test swaps in its own behaviour for a path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kst::testing {

struct fakeRequest {
  std::string method;
  std::string target;  // "/down?bytes=65536"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::int64_t contentLength = 0;  // as announced
  std::int64_t bodyLeft = 0;       // body bytes still to read from the connection
};

// One accepted connection, for a behaviour to talk on.
class fakeConnection {
 public:
  explicit fakeConnection(int fd) : fd_(fd) {}
  bool write(std::string_view bytes);
  // Writes n bytes of zeros; false when the peer went away.
  bool writeZeros(std::int64_t n);
  // Reads and drops n body bytes; false when the peer went away.
  bool discard(std::int64_t n);
  // Waits until the peer closes the connection or the service stops.
  void stall();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What a behaviour decides for the connection afterwards.
enum class after { keepAlive, close };

using behaviour = std::function<after(const fakeRequest&, fakeConnection&)>;

class fakeService {
 public:
  fakeService();  // listens on 127.0.0.1 at a free port
  fakeService(const fakeService&) = delete;
  fakeService& operator=(const fakeService&) = delete;
  ~fakeService();

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // Replaces the answer for requests whose path (before any '?') is `path`.
  void on(const std::string& path, behaviour b);

  // The standard answers, for behaviours that add to them.
  static after latency(const fakeRequest&, fakeConnection&);
  static after download(const fakeRequest&, fakeConnection&);
  static after upload(const fakeRequest&, fakeConnection&);

  std::int64_t requests(const std::string& path) const;
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::map<std::string, behaviour> behaviours_;
  std::map<std::string, std::int64_t> counts_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A TCP address on loopback where connecting never completes: its accept
// queue is full and stays full, so the kernel drops every new SYN.
class blackhole {
 public:
  blackhole();
  blackhole(const blackhole&) = delete;
  blackhole& operator=(const blackhole&) = delete;
  ~blackhole();
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kst::testing
