// A minimal forward HTTP proxy for tests, on loopback: it forwards
// absolute-form requests (rewritten to origin form, Proxy-Authorization
// removed) and opens CONNECT tunnels, optionally demanding one
// Proxy-Authorization value or refusing every CONNECT with a given status.
// Every upstream is on this machine: it always connects to 127.0.0.1 at the
// port the request names. It records each request it was sent.
#pragma once

#include <cstdint>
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
  };
  struct seen {
    std::string method;
    std::string target;
    std::optional<std::string> proxyAuthorization;
  };

  forwardProxy() : forwardProxy(options{}) {}
  explicit forwardProxy(options o);

  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", with `userinfo` ("user:pass@") when given.
  std::string url(const std::string& userinfo = {}) const;
  std::vector<seen> requests() const;
  int connections() const { return server_.accepted(); }

 private:
  void serve(scriptedConn& client);
  void record(const request& r);

  options options_;
  mutable std::mutex mu_;
  std::vector<seen> seen_;
  scriptedServer server_;  // last: its threads use the members above
};

}  // namespace kst::testing
