/*
 * Serves scripted HTTP connections by looking up an answer for each request's path, with standard
 * answers for latency, download and upload and a 404 for the rest. Each connection loops over its
 * requests until an answer asks to close or no further head arrives. The replaced answers and the
 * request counts are shared between connections under one mutex.
 */
#include "support/fake_service.hpp"

#include <charconv>

namespace kst::testing {

std::int64_t contentLength(const request& req) {
  std::int64_t n = 0;
  // A missing or non-numeric value leaves n at 0.
  if (auto v = req.header("Content-Length")) std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

fakeService::fakeService() : server_([this](scriptedConn& c) { serve(c); }) {}

void fakeService::on(const std::string& path, behaviour b) {
  std::lock_guard lock(mu_);
  if (b) {
    behaviours_[path] = std::move(b);
  } else {
    behaviours_.erase(path);
  }
}

std::int64_t fakeService::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void fakeService::serve(scriptedConn& c) {
  while (auto req = c.readHead()) {
    const std::string path = req->target.substr(0, req->target.find('?'));
    behaviour b;
    {
      // The answer is copied out and run after the lock is released, so it may itself call on() or
      // requests(), and a slow one does not hold up other connections.
      std::lock_guard lock(mu_);
      ++counts_[path];
      if (auto it = behaviours_.find(path); it != behaviours_.end()) b = it->second;
    }
    if (!b) {
      if (path == "/latency") {
        b = latency;
      } else if (path == "/down") {
        b = download;
      } else if (path == "/upload") {
        b = upload;
      } else {
        b = [](const request&, scriptedConn& conn) {
          return conn.send(response("404 Not Found")) ? after::keepAlive : after::close;
        };
      }
    }
    if (b(*req, c) == after::close) return;
  }
}

after fakeService::latency(const request&, scriptedConn& c) {
  return c.send("HTTP/1.1 204 No Content\r\n\r\n") ? after::keepAlive : after::close;
}

after fakeService::download(const request& req, scriptedConn& c) {
  std::int64_t n = 0;
  if (const auto q = req.target.find("bytes="); q != std::string::npos) {
    // Skips the six characters of "bytes=" and stops at the first non-digit:
    // "/down?bytes=1000&x=1" gives 1000.
    std::from_chars(req.target.data() + q + 6, req.target.data() + req.target.size(), n);
  }
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return after::close;
  return c.sendFill(static_cast<std::uint64_t>(n), '\0') ? after::keepAlive : after::close;
}

after fakeService::upload(const request& req, scriptedConn& c) {
  const std::int64_t n = contentLength(req);
  // The body is taken off the connection before the reply; left there, it would be read as the
  // next request's head.
  const auto got = c.discard(static_cast<std::uint64_t>(n));
  if (got != static_cast<std::uint64_t>(n)) return after::close;
  const std::string body = "{\"acceptedBytes\":" + std::to_string(n) + "}";
  return c.send(response("200 OK", body, "Content-Type: application/json\r\n")) ? after::keepAlive : after::close;
}

}  // namespace kst::testing
