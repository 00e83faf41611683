/*
 * Runs a small scripted TCP or TLS service on a loopback address. One thread accepts connections
 * and starts another thread per connection, which does the TLS handshake when certificates are
 * configured and then calls the test's script. Received bytes that a script has not consumed wait
 * in the connection's buffer, from which heads and bodies are cut, while sends go straight to the
 * socket or the TLS session. The descriptors being served sit in a list guarded by a mutex, and
 * stopping shuts them down to wake blocked threads before joining them. A descriptor leaves that
 * list before it is closed.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback.hpp"

namespace kst::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 may have.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a head into its parts. For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is
// the two characters from 4 and the version starts at 7. Missing parts stay empty rather than
// failing.
request parseHead(std::string head) {
  request r;
  std::string_view rest(head);
  auto line = [&] {
    const auto end = rest.find("\r\n");
    const auto l = rest.substr(0, end);
    // Without a line end the rest is used up, so the next call yields an empty line and the header
    // loop still ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    return l;
  };
  const auto first = line();
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  r.method = first.substr(0, sp1);
  // With no second space, sp2 is npos and the count is huge; substr clamps it, so the target runs
  // to the end of the line.
  if (sp1 != std::string_view::npos) r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  if (sp2 != std::string_view::npos) r.version = first.substr(sp2 + 1);
  for (auto l = line(); !l.empty(); l = line()) {
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(trim(l.substr(0, colon)), trim(l.substr(colon + 1)));
  }
  // Moved last, because rest and the line views cut from it point into this string.
  r.head = std::move(head);
  return r;
}

}  // namespace

std::optional<std::string> request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

std::string response(std::string_view status, std::string_view body, std::string_view headers) {
  // The length is taken from the body as given: "200 OK" with "hi" yields a status line,
  // Content-Length: 2, a blank line and the two bytes.
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out.append(headers).append("\r\n").append(body);
  return out;
}

// ---- TLS -------------------------------------------------------------------

struct scriptedServer::tlsContext {
  SSL_CTX* ctx = nullptr;
  // Freeing a null pointer is allowed, so this also holds when the constructor throws because no
  // context could be made.
  ~tlsContext() { SSL_CTX_free(ctx); }
};

struct scriptedConn::tls {
  SSL* ssl = nullptr;
  // Frees the session but not the socket: SSL_set_fd leaves the descriptor with its caller, and
  // release closes it.
  ~tls() { SSL_free(ssl); }
};


// ---- connection ------------------------------------------------------------

scriptedConn::scriptedConn(scriptedServer& server, int fd, int index) : server_(server), fd_(fd), index_(index) {}

// A script that returns without closing gets a clean close here. The body runs before the members
// are destroyed, so the TLS session still exists for its close_notify.
scriptedConn::~scriptedConn() { release(false); }

// Returns 0 for the end of the stream, for an error and for a connection already closed on our
// side; the callers treat them all as the end.
std::size_t scriptedConn::recvSome(char* out, std::size_t size) {
  if (fd_ < 0) return 0;
  if (tls_) {
    // The cap of 1 MiB keeps the size within int, which SSL_read takes.
    const int n = SSL_read(tls_->ssl, out, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

// May buffer more than `want`, since a read takes up to 64 KiB; the surplus stays in in_ for the
// next call. On false, what did arrive is kept too.
bool scriptedConn::fillUntil(std::size_t want) {
  std::array<char, 65536> buf;
  while (in_.size() < want) {
    const auto n = recvSome(buf.data(), buf.size());
    if (n == 0) return false;
    in_.append(buf.data(), n);
  }
  return true;
}

std::optional<request> scriptedConn::readHead() {
  std::array<char, 65536> buf;
  for (;;) {
    // The buffer is searched before receiving, so a request that came along with the previous one
    // is found without waiting. Searching all of it again also finds a blank line split over two
    // reads.
    const auto end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in_.substr(0, end + 4);
      in_.erase(0, end + 4);
      return parseHead(std::move(head));
    }
    const auto n = recvSome(buf.data(), buf.size());
    if (n == 0) return std::nullopt;
    in_.append(buf.data(), n);
  }
}

std::optional<request> scriptedConn::readRequest() {
  auto r = readHead();
  if (!r) return r;
  // The value must begin with a number, or stoull throws. A bodyBytes below it means the peer
  // closed early. Without the header, whatever follows the head stays unconsumed.
  if (auto length = r->header("Content-Length")) r->bodyBytes = discard(std::stoull(*length), &r->bodyZeros);
  return r;
}

std::string scriptedConn::read(std::size_t n) {
  // The result can be ignored: after an early close in_ is merely shorter, and substr returns what
  // there is.
  fillUntil(n);
  std::string out = in_.substr(0, n);
  in_.erase(0, out.size());
  return out;
}

std::string scriptedConn::readSome() {
  // Waits for the peer when nothing is buffered; otherwise it hands over the leftover of earlier
  // reads at once.
  if (in_.empty()) fillUntil(1);
  return std::exchange(in_, {});
}

// Uses up the buffer first, then reads past it straight from the socket. With n = 100000 and 3
// bytes buffered, it takes 3, then asks for 65536, and if those all come, for 34461.
std::uint64_t scriptedConn::discard(std::uint64_t n, bool* allZero) {
  std::uint64_t got = 0;
  bool zeros = true;
  std::array<char, 65536> buf;
  while (got < n) {
    if (!in_.empty()) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), n - got));
      zeros = zeros && std::all_of(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take), [](char c) { return c == 0; });
      in_.erase(0, take);
      got += take;
      continue;
    }
    // Never asks for more than is still due, so the start of a following request is not swallowed.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - got));
    const auto k = recvSome(buf.data(), want);
    if (k == 0) break;
    zeros = zeros && std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), [](char c) { return c == 0; });
    got += k;
  }
  if (allZero) *allZero = zeros;
  return got;
}

// Repeats until all is written, as one call may take just a part. On false, some of the bytes may
// already have gone out.
bool scriptedConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    if (tls_) {
      const int n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool scriptedConn::sendFill(std::uint64_t n, char fill) {
  const std::string piece(65536, fill);
  while (n > 0) {
    // For n = 150000 the pieces are 65536, 65536 and 18928 bytes.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
    if (!send(std::string_view(piece).substr(0, k))) return false;
    n -= k;
  }
  return true;
}

void scriptedConn::shutdownWrite() {
  if (fd_ < 0) return;
  // Has to come before the socket's write side is shut, after which the close_notify could not be
  // sent. The descriptor stays open for reading.
  if (tls_) SSL_shutdown(tls_->ssl);
  ::shutdown(fd_, SHUT_WR);
}

void scriptedConn::close() { release(false); }

void scriptedConn::reset() { release(true); }

// Ends the connection once: fd_ becomes -1, so a later close, a reset or the destructor returns at
// once.
void scriptedConn::release(bool abortive) {
  if (fd_ < 0) return;
  if (abortive) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (tls_) {
    SSL_shutdown(tls_->ssl);
  }
  // Off the server's list first, so that its stop never touches a number
  // that was closed and reused.
  server_.delist(fd_);
  ::close(fd_);
  fd_ = -1;
}

void scriptedConn::waitClosed() {
  std::array<char, 65536> buf;
  in_.clear();
  // Also ends when the server stops, because the destructor shuts this descriptor down and the
  // read then returns 0.
  while (recvSome(buf.data(), buf.size()) > 0) {
  }
}

// Waits on the server's flag and not on the socket, so a peer that closes does not end it.
void scriptedConn::hold() { server_.waitStop(); }

// ---- server ----------------------------------------------------------------

scriptedServer::scriptedServer(script s) : scriptedServer(std::move(s), options{}) {}

scriptedServer::scriptedServer(script s, options o) : script_(std::move(s)), options_(std::move(o)) {
  if (options_.tls) {
    tls_ = std::make_unique<tlsContext>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_->ctx || SSL_CTX_use_certificate_chain_file(tls_->ctx, options_.tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, options_.tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("scripted server: cannot load the TLS certificate");
    }
    // A server of old: TLS 1.1 and nothing newer, with RSA key exchange,
    // which needs no signature that today's security levels forbid.
    if (options_.tls->onlyTls11 &&
        (SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_1_VERSION) != 1 ||
         SSL_CTX_set_max_proto_version(tls_->ctx, TLS1_1_VERSION) != 1 ||
         SSL_CTX_set_cipher_list(tls_->ctx, "AES128-SHA:@SECLEVEL=0") != 1)) {
      throw std::runtime_error("scripted server: cannot limit TLS to version 1.1");
    }
    // Records what the client offered and selects nothing, as a server
    // without ALPN would.
    SSL_CTX_set_alpn_select_cb(
        tls_->ctx,
        [](SSL* ssl, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int inlen, void*) {
          // The list is in wire form, each name after a length byte: h2 and http/1.1 make 12
          // bytes. The connection is found through the app data that serve sets before the
          // handshake.
          static_cast<scriptedConn*>(SSL_get_app_data(ssl))->alpn_.assign(reinterpret_cast<const char*>(in), inlen);
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  const bool v6 = options_.address.find(':') != std::string::npos;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // Checked before bind, so nothing listens on a refused address. The destructor does not run when
  // a constructor throws, hence the explicit close here and below.
  if (!isLoopback(addr)) {
    ::close(listener_);
    throw std::runtime_error("scripted server: " + options_.address + " is not a loopback address");
  }
  // The port in addr is still 0, so the kernel picks a free one, and getsockname writes it back
  // into addr for the line that sets port_.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("scripted server: cannot listen on " + options_.address);
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, since the accept thread uses the listener, the options and the TLS context
  // straight away.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

scriptedServer::~scriptedServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock that enlist takes: a new connection is either on the list already and
    // shut down below, or refused.
    stopping_ = true;
    // Wakes the blocked accept and every script waiting on its peer.
    ::shutdown(listener_, SHUT_RDWR);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Joined before conns_ is walked, because the accept thread appends to that vector without a
  // lock.
  acceptor_.join();
  {
    // Connections accepted while we stopped are on the list now.
    std::lock_guard lock(mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  ::close(listener_);
}

std::string scriptedServer::url(std::string_view path) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.address + "]" : options_.address;
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + std::string(path);
}

bool scriptedServer::enlist(int fd) {
  std::lock_guard lock(mu_);
  // On false the descriptor is not listed, and the caller has to close it.
  if (stopping_) return false;
  live_.push_back(fd);
  return true;
}

void scriptedServer::waitStop() {
  std::unique_lock lock(mu_);
  // Testing the flag covers a stop that came before the wait as well as spurious wake-ups.
  stopped_.wait(lock, [&] { return stopping_; });
}

void scriptedServer::delist(int fd) {
  std::lock_guard lock(mu_);
  std::erase(live_, fd);
}

void scriptedServer::acceptLoop() {
  // OpenSSL writes to the socket without MSG_NOSIGNAL. With SIGPIPE blocked
  // here, and in the threads started from here, such a write to a closed
  // peer fails with EPIPE instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (int index = 0;; ++index) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        // Cancels the loop's increment, so a failed accept leaves no gap in the connection
        // indexes.
        --index;
        continue;
      }
      return;  // the listener was shut down
    }
    if (!enlist(fd)) {
      ::close(fd);
      return;
    }
    // Counted before the thread starts, so a running script already finds its own connection in
    // accepted().
    ++accepted_;
    conns_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void scriptedServer::serve(int fd, int index) {
  // Owns the descriptor from here on; its destructor closes it on each way out, a failed handshake
  // included.
  scriptedConn conn(*this, fd, index);
  if (tls_) {
    conn.tls_ = std::make_unique<scriptedConn::tls>();
    conn.tls_->ssl = SSL_new(tls_->ctx);
    SSL_set_app_data(conn.tls_->ssl, &conn);
    SSL_set_fd(conn.tls_->ssl, fd);
    if (SSL_accept(conn.tls_->ssl) != 1) {
      ++failedHandshakes_;
      ERR_clear_error();
      return;
    }
    if (const char* name = SSL_get_servername(conn.tls_->ssl, TLSEXT_NAMETYPE_host_name)) conn.sni_ = name;
  }
  // The same function object serves all connections, possibly at the same time, so state it
  // captures needs its own locking. Nothing on this thread catches an exception, so one that
  // escapes ends the process.
  script_(conn);
  ERR_clear_error();
}

}  // namespace kst::testing
