#include "http/client.hpp"

#include <boost/asio/error.hpp>

#include "http/client_errors.hpp"
#include "http/connection.hpp"
#include "http/request_head.hpp"
#include "http/request_writer.hpp"
#include "http/response_reader.hpp"

namespace kst {

namespace asio = boost::asio;

namespace {

// Whether a write failed because the peer had closed the connection.
bool closedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::eof;
}

// Whether a request that failed on a reused connection before any byte of
// its response arrived may go out again on a new one. A request without a
// body (the probe, a download) always may. One with a body (an upload) only
// when none of its bytes went out, like any client that does not repeat a
// POST the service may have begun to act on; its body then starts again. A
// partly sent upload is not repeated: the service may have counted it, and
// its acknowledgement would then belong to neither request.
bool mayRetry(const outgoingRequest& req, bool nothingWritten, const boost::system::error_code& writeError) {
  if (writeError && !closedByPeer(writeError)) return false;
  if (!req.body) return true;
  return nothingWritten && req.body->restart();
}

}  // namespace

struct httpClient::impl {
  impl(asio::any_io_executor executor, clientSettings s) : ex(std::move(executor)), settings(std::move(s)) {}

  asio::any_io_executor ex;
  clientSettings settings;
  std::unique_ptr<connection> conn;  // in use, or idle between exchanges
  std::string connKey;               // the route it was dialled for
  // A route whose peer was seen closing a connection (or sending unasked-for
  // bytes) after an answer: no connection to it carries a second request any
  // more. The idle one is still kept until the next request (it is closed
  // then), so the connection stays accounted for until a new one replaces it.
  std::string fickleRoute;
  responseReader response;
  bool inExchange = false;
  bool written = false;              // the current request went out whole
  std::string name;                  // "GET http://..." of the current request, for errors

  void drop() noexcept {
    conn.reset();  // closes through the connection's close path
    connKey.clear();
    response.reset();
  }

  // Ends the current exchange: the connection stays only if the next request
  // may use it.
  void finish() noexcept {
    if (!inExchange) return;
    inExchange = false;
    if (!(written && conn && conn->isOpen() && response.reusable())) drop();
  }

  // Whether the idle connection may carry the next request to `key`; when it
  // is one that its peer has given up, the route is marked.
  bool reusableFor(const std::string& key) {
    if (!conn || connKey != key || key == fickleRoute) return false;
    if (conn->quiet()) return true;
    fickleRoute = key;
    return false;
  }

  class dropUnlessKept;
  // A body read's answer, its error named after the request; the connection
  // stays only when the read did not fail.
  bodyChunk named(dropUnlessKept& guard, bodyChunk chunk);

  // Closes the connection when a coroutine of the client leaves early: a
  // cancelled coroutine throws as it starts its next operation, and its
  // connection is then in an unknown state.
  class dropUnlessKept {
   public:
    explicit dropUnlessKept(impl& s) : s_(s) {}
    dropUnlessKept(const dropUnlessKept&) = delete;
    dropUnlessKept& operator=(const dropUnlessKept&) = delete;
    ~dropUnlessKept() {
      if (!kept_) s_.drop();
    }
    void keep() { kept_ = true; }

   private:
    impl& s_;
    bool kept_ = false;
  };
};

bodyChunk httpClient::impl::named(dropUnlessKept& guard, bodyChunk chunk) {
  if (chunk.err) {
    chunk.err = error(name, chunk.err);
    return chunk;
  }
  guard.keep();
  return chunk;
}

httpClient::httpClient(asio::any_io_executor ex, clientSettings settings)
    : impl_(std::make_unique<impl>(std::move(ex), std::move(settings))) {}

httpClient::~httpClient() = default;

asio::awaitable<std::pair<responseHead, error>> httpClient::send(const outgoingRequest& req) {
  auto& s = *impl_;
  s.finish();  // an exchange left without done() ends here
  s.inExchange = true;
  s.written = false;
  s.name = std::string(req.method) + " " + redacted(req.url);
  impl::dropUnlessKept guard(s);
  const auto fail = [&](const error& e) { return std::pair{responseHead{}, error(s.name, e)}; };

  std::pair<route, error> asked;
  if (!req.via) asked = routeFor(req.url, s.settings.proxy);
  const auto& [r, rerr] = req.via ? *req.via : asked;
  if (rerr) co_return fail(rerr);
  const std::string key = r.key();
  std::optional<std::uint64_t> length;
  if (req.body) length = static_cast<std::uint64_t>(req.body->left());
  const std::string head = requestHead(req.method, req.url, req.headers, r, length);

  // A peer may close an idle connection just after the check before reuse
  // passed. Such a request is sent once more on a new connection when it can
  // be: see mayRetry. Either way the route is then marked, and each later
  // request to it gets a connection of its own: a peer that closes after an
  // answer without saying so would otherwise fail every upload that goes
  // out just before its close arrives, and an upload is not sent twice.
  for (bool retried = false;; retried = true) {
    const bool reused = !retried && s.reusableFor(key);
    if (!reused) {
      s.drop();
      if ((r.tls || r.proxyTls) && !s.settings.tls) co_return fail(errNoTlsContext);
      s.conn = std::make_unique<connection>(s.ex);
      s.connKey = key;
      if (auto e = co_await s.conn->dial(r.dialHost, r.dialPort, s.settings.onDial, r.viaProxy ? "dial proxy" : "dial",
                                         s.settings.lookup)) {
        co_return fail(e);
      }
      if (r.proxyTls) {
        if (auto e = co_await s.conn->secureProxy(*s.settings.tls, r.dialHost, r.dialPort)) co_return fail(e);
      }
      if (r.tunnel) {
        if (auto e = co_await s.conn->tunnel(connectHead(r))) co_return fail(e);
      }
      if (r.tls) {
        if (auto e = co_await s.conn->secure(*s.settings.tls, r.host)) co_return fail(e);
      }
    }
    if (s.settings.onObtained) s.settings.onObtained(reused);

    std::uint64_t written = 0;
    if (auto ec = co_await writeRequest(*s.conn, head, req.body, &written)) {
      if (reused && closedByPeer(ec)) s.fickleRoute = key;
      if (reused && mayRetry(req, written == 0, ec)) continue;
      co_return fail(errWriteRequest(ec));
    }
    s.written = true;

    auto [h, herr] = co_await s.response.readHead(*s.conn);
    if (herr) {
      if (reused && s.response.closedUnheard()) s.fickleRoute = key;
      if (reused && s.response.closedUnheard() && mayRetry(req, false, {})) {
        s.written = false;
        continue;
      }
      co_return fail(herr);
    }
    guard.keep();
    h.reused = reused;
    co_return std::pair{std::move(h), error{}};
  }
}

asio::awaitable<bodyChunk> httpClient::read(std::span<std::byte> buf) {
  auto& s = *impl_;
  if (!s.inExchange || !s.conn) co_return bodyChunk{.err = error(s.name, errNoResponse)};
  impl::dropUnlessKept guard(s);
  co_return s.named(guard, co_await s.response.readBody(*s.conn, buf));
}

asio::awaitable<bodyChunk> httpClient::discard(std::size_t max) {
  auto& s = *impl_;
  if (!s.inExchange || !s.conn) co_return bodyChunk{.err = error(s.name, errNoResponse)};
  impl::dropUnlessKept guard(s);
  bodyChunk chunk = co_await s.response.dropBody(*s.conn, max);
  chunk.held = chunk.n > 0 && s.conn->heldAtCancel();
  co_return s.named(guard, std::move(chunk));
}

void httpClient::limitBody(std::uint64_t bytes) { impl_->response.limitBody(bytes); }

void httpClient::done() { impl_->finish(); }

void httpClient::closeIdle() {
  if (!impl_->inExchange) impl_->drop();
}

}  // namespace kst
