// Drives an httpClient from a test thread the way a worker does: each
// exchange runs on the client's strand under a scope (underScope), reads the
// body to its end or an error, and then calls done(). Also a log of the
// client's hooks: dials, the obtained flags, and the tracker's closings.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scope.hpp"

namespace kst::testing {

// What the client reported through its hooks. Shared with the hooks, which
// may outlive a test's own reference.
class hookLog : public std::enable_shared_from_this<hookLog> {
 public:
  std::atomic<int> dials{0};
  std::atomic<int> closings{0};
  std::atomic<int> faults{0};  // a closing() twice, or with a closed descriptor; a bad descriptor at the dial

  std::vector<bool> obtained() const {
    std::lock_guard lock(mu_);
    return obtained_;
  }
  // The peer port of each dialled socket, in order.
  std::vector<int> peerPorts() const {
    std::lock_guard lock(mu_);
    return peerPorts_;
  }

  dialHook onDial() {
    return [self = shared_from_this()](int fd) -> std::shared_ptr<trackedSocket> {
      ++self->dials;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::fcntl(fd, F_GETFD) == -1 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        ++self->faults;
      } else {
        std::lock_guard lock(self->mu_);
        self->peerPorts_.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
      }
      return std::make_shared<tracked>(self, fd);
    };
  }

  obtainedHook onObtained() {
    return [self = shared_from_this()](bool reused) {
      std::lock_guard lock(self->mu_);
      self->obtained_.push_back(reused);
    };
  }

 private:
  class tracked : public trackedSocket {
   public:
    tracked(std::shared_ptr<hookLog> log, int fd) : log_(std::move(log)), fd_(fd) {}
    void closing() noexcept override {
      // The descriptor must still be open here; and this happens once.
      if (closed_ || ::fcntl(fd_, F_GETFD) == -1) ++log_->faults;
      closed_ = true;
      ++log_->closings;
    }

   private:
    std::shared_ptr<hookLog> log_;
    int fd_;
    bool closed_ = false;
  };

  mutable std::mutex mu_;
  std::vector<bool> obtained_;
  std::vector<int> peerPorts_;
};

// One exchange as a test describes it.
struct call {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::int64_t> upload{};      // a body of this many zeros
  std::optional<std::uint64_t> stopAfter{};  // leave the body once this many bytes arrived
  std::size_t keep = 65536;                // body bytes kept for inspection
  bool discard = false;                    // take the body with discard(): counted, nothing kept
  std::size_t readSize = 65536;            // the most one read or discard asks for
  std::optional<std::pair<route, error>> via{};  // a route decided beforehand
};

struct fetched {
  responseHead head;
  error err;               // of the exchange as underScope reports it
  std::string body;        // the first `keep` bytes
  std::uint64_t bytes = 0;
  bool ended = false;      // the client reported the end of the body
};

// One exchange as a worker makes it: under `sc`, then done().
boost::asio::awaitable<void> exchangeTask(httpClient& c, scope sc, call spec, std::shared_ptr<fetched> out);

// A client on a strand of its own runtime.
class clientRig {
 public:
  explicit clientRig(clientSettings s)
      : strand_(boost::asio::make_strand(rt_.executor())), client_(std::make_unique<httpClient>(strand_, std::move(s))) {}
  clientRig(const clientRig&) = delete;
  clientRig& operator=(const clientRig&) = delete;
  ~clientRig() { destroyClient(); }

  // Starts one exchange under `sc`.
  std::future<fetched> start(call spec, scope sc = scope::background()) {
    auto out = std::make_shared<fetched>();
    auto done = std::make_shared<std::promise<fetched>>();
    boost::asio::co_spawn(strand_, exchangeTask(*client_, sc, std::move(spec), out),
                          [out, done](std::exception_ptr) { done->set_value(*out); });
    return done->get_future();
  }

  fetched fetch(call spec) { return wait(start(std::move(spec))); }

  // A generous liveness bound: an exchange that has not ended by then hangs,
  // and the process stops rather than free what the exchange still uses.
  static fetched wait(std::future<fetched> f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "an exchange did not end within 60 s\n");
      std::abort();
    }
    return f.get();
  }

  // Runs f(client) on the strand and waits for it.
  template <class F>
  void onStrand(F f) {
    std::promise<void> ran;
    boost::asio::post(strand_, [&] {
      f(*client_);
      ran.set_value();
    });
    ran.get_future().wait();
  }

  void destroyClient() {
    if (client_) onStrand([this](httpClient&) { client_.reset(); });
  }

 private:
  runtime rt_{2};
  boost::asio::any_io_executor strand_;
  std::unique_ptr<httpClient> client_;
};

// Settings whose hooks write to `log`.
inline clientSettings settingsFor(const std::shared_ptr<hookLog>& log, proxyFunc proxy = {},
                                  std::shared_ptr<boost::asio::ssl::context> tls = {}) {
  return clientSettings{.proxy = std::move(proxy), .tls = std::move(tls), .onDial = log->onDial(), .onObtained = log->onObtained()};
}

// A proxy function that always answers `proxyUrl`.
inline proxyFunc alwaysVia(const std::string& proxyUrl) {
  return [u = boost::urls::url(boost::urls::parse_uri(proxyUrl).value())](const boost::urls::url_view&) {
    return proxyChoice{u, {}};
  };
}

}  // namespace kst::testing
