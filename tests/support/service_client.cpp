#include "support/service_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/loopback.hpp"

namespace kst::testing {

namespace http = boost::beast::http;

std::string httpReply::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

namespace {

struct sslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

enum class got { data, closed, timedOut };

}  // namespace

struct serviceClient::state {
  int fd = -1;
  std::unique_ptr<SSL_CTX, sslCtxFree> ctx;
  std::unique_ptr<SSL, sslFree> ssl;
  bool ok = false;
  std::string pending;  // received, not yet part of a returned response

  ~state() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }

  void timeout(std::chrono::milliseconds t) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Appends what arrives to `pending`.
  got receive() {
    char chunk[65536];
    if (ssl) {
      const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        return got::data;
      }
      const int err = SSL_get_error(ssl.get(), n);
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? got::timedOut
                                                                        : got::closed;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        return got::data;
      }
      if (n == 0) return got::closed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? got::timedOut : got::closed;
    }
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = 0;
      if (ssl) {
        n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
      } else {
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool handshake(const tlsSettings& tls, std::string_view host) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return false;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), tls.caFile.c_str(), nullptr) != 1) return false;
    if (tls.maxVersion != 0) {
      // Lift the system-wide floor so that only the server's own can refuse.
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx.get(), tls.maxVersion);
    }
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return false;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), std::string(host).c_str());
    SSL_set_fd(ssl.get(), fd);
    return SSL_connect(ssl.get()) == 1;
  }
};

serviceClient::serviceClient(std::string_view host, unsigned short port,
                             std::optional<tlsSettings> tls)
    : state_(std::make_unique<state>()) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  const std::string name(host);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return;
  }
  if (!isLoopback(addr)) return;  // the kit talks to loopback only
  state_->fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->fd < 0) return;
  state_->timeout(std::chrono::seconds(10));
  const int one = 1;
  ::setsockopt(state_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(state_->fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return;
  state_->ok = !tls || state_->handshake(*tls, host);
}

serviceClient::serviceClient(serviceClient&&) noexcept = default;
serviceClient& serviceClient::operator=(serviceClient&&) noexcept = default;
serviceClient::~serviceClient() = default;

bool serviceClient::connected() const { return state_->ok; }

void serviceClient::timeout(std::chrono::milliseconds t) { state_->timeout(t); }

bool serviceClient::send(std::string_view bytes) { return state_->ok && state_->send(bytes); }

std::optional<httpReply> serviceClient::read() {
  if (!state_->ok) return std::nullopt;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  auto& pending = state_->pending;
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    if (!pending.empty()) {
      const auto used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done() || (used > 0 && !pending.empty())) continue;
    }
    const got g = state_->receive();
    if (g == got::timedOut) return std::nullopt;
    if (g == got::closed) {
      if (!parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
  }
  const auto& res = parser.get();
  httpReply out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.fields.emplace_back(f.name_string(), f.value());
  out.body = res.body();
  return out;
}

bool serviceClient::closedByServer() {
  if (!state_->ok) return false;
  if (!state_->pending.empty()) return false;
  return state_->receive() == got::closed;
}

std::string getRequest(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) +
         "\r\n";
}

std::string uploadRequest(std::string_view target, std::uint64_t size, std::string_view extra) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(size) + "\r\nContent-Type: application/octet-stream\r\n" +
         std::string(extra) + "\r\n" + std::string(size, '\0');
}

}  // namespace kst::testing
