// A minimal forward HTTP proxy for tests, on loopback: it forwards
// absolute-form requests (rewritten to origin form, Proxy-Authorization
// removed) and opens CONNECT tunnels, optionally demanding one
// Proxy-Authorization value or refusing every CONNECT with a given status.
// Every upstream is on this machine: it always connects to 127.0.0.1 at the
// port the request names. It records each request it was sent.
//
// Given a certificate it is an https:// proxy: clients speak TLS with it
// first, and everything above (requests, tunnels, the TLS of a tunnelled
// service) runs inside that session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"

namespace kst::testing {

class forwardProxy {
 public:
  struct options {
    std::optional<std::string> requireAuthorization{};  // e.g. "Basic dXNlcjpwYXNz"
    std::optional<std::string> refuseConnect{};         // e.g. "403 Forbidden"
    std::optional<scriptedServer::tlsFiles> tls{};      // TLS with clients: an https:// proxy
  };
  struct seen {
    std::string method;
    std::string target;
    std::optional<std::string> proxyAuthorization;
  };

  forwardProxy() : forwardProxy(options{}) {}
  explicit forwardProxy(options o);
  forwardProxy(const forwardProxy&) = delete;
  forwardProxy& operator=(const forwardProxy&) = delete;
  // Ends every connection upstream first: a relay may be blocked writing to
  // a service that stalls.
  ~forwardProxy();

  std::uint16_t port() const { return front_ ? front_->port() : server_.port(); }
  // "http://127.0.0.1:<port>" ("https" with TLS), with `userinfo`
  // ("user:pass@") when given.
  std::string url(const std::string& userinfo = {}) const;
  std::vector<seen> requests() const;
  int connections() const { return front_ ? front_->accepted() : server_.accepted(); }
  int failedHandshakes() const { return front_ ? front_->failedHandshakes() : 0; }

 private:
  void serve(scriptedConn& client);
  void record(const request& r);
  // The descriptors of live upstream connections, which the destructor
  // shuts down; false once it has begun.
  bool enlist(int fd);
  void delist(int fd);

  options options_;
  mutable std::mutex mu_;
  std::vector<seen> seen_;
  std::vector<int> upstreams_;
  bool stopping_ = false;
  scriptedServer server_;  // after the members above, which its threads use
  // With TLS: ends each client's session and passes its bytes to server_.
  std::unique_ptr<scriptedServer> front_;
};

}  // namespace kst::testing
