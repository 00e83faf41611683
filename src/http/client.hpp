// A minimal HTTP/1.1 client holding at most one connection, made for the
// speed test: no redirects followed, no compression, no cookies, no time-outs
// of its own. Cancellation reaches it through the awaiting coroutine's
// cancellation slot (run exchanges under a scope with underScope).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "http/message.hpp"
#include "http/proxy_choice.hpp"
#include "http/request_body.hpp"
#include "http/resolve.hpp"
#include "http/route.hpp"
#include "http/tracker.hpp"
#include "runtime/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kst {

// A client TLS context that verifies peers against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR override them), TLS 1.2 at least, ALPN
// "http/1.1". One per process is enough; it is shared read-only.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext();

struct clientSettings {
  proxyFunc proxy;                                  // for requests without a route; empty: direct
  std::shared_ptr<boost::asio::ssl::context> tls;   // required for https, and for https proxies
  dialHook onDial;                                  // may be empty
  obtainedHook onObtained;                          // may be empty
  lookupFunc lookup{};                              // empty: the system's resolver
};

struct outgoingRequest {
  std::string_view method;             // "GET" or "POST"
  boost::urls::url_view url;           // absolute http or https URL
  std::span<const header> headers;     // each replaces the client's own value
  requestBody* body = nullptr;         // sent with Content-Length = body->left()
  // The route, or why there is none, decided once for many requests to one
  // service (routeFor of a URL of the same scheme and authority): the
  // client then asks no proxy rule. Null: the client takes routeFor of `url`
  // under its own proxy rule.
  const std::pair<route, error>* via = nullptr;
};

class httpClient {
 public:
  // `ex` must be the strand on which every call below is awaited.
  httpClient(boost::asio::any_io_executor ex, clientSettings settings);
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;
  // Closes its connection, if any, through the connection's close path. Runs
  // on the strand, or when nothing of the client is running.
  ~httpClient();

  // Obtains a connection (the idle one, or a new dial through the proxy and
  // TLS as needed), writes the request and its body, and reads the response
  // header. Errors read "GET http://host:port/path: what failed: why" and
  // name no password. An idle connection that its peer closed, or on which
  // unasked-for bytes arrived, is not used: the request dials anew. When the
  // peer closes a reused connection before any byte of the response arrived
  // (it may close just after that check), the request goes out once more on
  // a new connection: always without a body, with one only when none of it
  // had been written. The response head then says reused = false, and the
  // obtained hook is told each connection the request went out on. A route
  // whose peer was once seen closing after an answer (either way) gets a new
  // connection for every later request.
  //
  // A cancellation of the awaiting coroutine ends the operation in flight
  // (resolve, connect, CONNECT, TLS handshake, write or read), or makes the
  // coroutine throw as it starts its next one; send and read close the
  // connection on every such way out, and on every error.
  boost::asio::awaitable<std::pair<responseHead, error>> send(const outgoingRequest& req);

  // Reads the next bytes of the current response body into buf: n > 0 bytes,
  // then, on a later call, the end; or an error, when the connection broke
  // before the body's framing was complete.
  boost::asio::awaitable<bodyChunk> read(std::span<std::byte> buf);

  // As read(), but the next at most `max` bytes of the body are dropped, not
  // handed over: for a body whose bytes only need counting. Without TLS they
  // never leave the kernel; the framing is read and checked all the same.
  boost::asio::awaitable<bodyChunk> discard(std::size_t max);

  // Bounds the current response's body as it comes over the wire, chunked
  // framing included: past `bytes`, read() fails with errBodyTooLong. Every
  // response is bounded anyway in what it makes the client hold (its head
  // 8 KiB, a chunk size line 4 KiB, its trailers 8 KiB); this bounds what a
  // body the caller keeps may make it read.
  void limitBody(std::uint64_t bytes);

  // Ends the current exchange; call it after every send, whatever happened.
  // The connection stays idle for the next one only when its response was
  // read to its end as framed (a body without framing never is), nothing
  // followed it, it was not marked to close (Connection: close, or HTTP/1.0
  // without keep-alive), and the request was written whole; otherwise it is
  // closed. A send without done() is ended the same way by the next send.
  void done();

  // Closes the idle connection, if any.
  void closeIdle();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kst
