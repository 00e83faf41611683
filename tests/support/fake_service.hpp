// A speed-test service for tests of workers and whole runs, on the scripted
// service: it answers the three exchanges correctly on every connection,
// unless a test swaps in its own answer for a path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "support/scripted_server.hpp"

namespace kst::testing {

// What an answer decides for the connection afterwards.
enum class after { keepAlive, close };

// Answers one request whose head has been read; the body, if any, is still to
// be read from the connection.
using behaviour = std::function<after(const request&, scriptedConn&)>;

// The request's Content-Length, 0 when it has none.
std::int64_t contentLength(const request& req);

class fakeService {
 public:
  fakeService();

  std::string url() const { return server_.url(); }  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return server_.port(); }

  // Replaces the answer for requests whose path (before any '?') is `path`;
  // an empty behaviour restores the standard one.
  void on(const std::string& path, behaviour b);

  // The standard answers, for behaviours that add to them.
  static after latency(const request&, scriptedConn&);
  static after download(const request&, scriptedConn&);
  static after upload(const request&, scriptedConn&);

  std::int64_t requests(const std::string& path) const;

 private:
  void serve(scriptedConn& c);

  mutable std::mutex mu_;
  std::map<std::string, behaviour> behaviours_;
  std::map<std::string, std::int64_t> counts_;
  scriptedServer server_;  // last: its threads use the members above
};

}  // namespace kst::testing
