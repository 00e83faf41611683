/*
 * Implements a blocking HTTP test client over plain TCP or verified TLS, which connects to
 * loopback address literals alone. The constructor does the whole set-up and records the step it
 * is in, so a failure can be named afterwards. Received bytes collect in a pending buffer, and a
 * parser made for each response takes its share from the front, leaving the start of the next one
 * in place. Reads work against an absolute deadline, whereas sends rely on the socket's own
 * time-out. The same parser also splits a recorded byte string into responses, and small builders
 * at the end produce request texts.
 */
#include "support/service_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/loopback.hpp"

namespace kst::testing {

namespace http = boost::beast::http;

// An absent field and one with an empty value both give an empty string; look in fields to tell
// them apart.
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

// The outcome of one wait for bytes. Errors other than a time-out count as closed, so a reset
// looks like an end of stream.
enum class got { data, closed, timedOut };

using steadyClock = std::chrono::steady_clock;

// One response taken from the front of a byte stream as it grows.
class replyParser {
 public:
  explicit replyParser(bool answersHead) {
    // Lifts the library's default body limit, so that large downloads do not fail as errors.
    parser_.body_limit(boost::none);
    // Without eager, put would stop after the header even when body bytes are at hand.
    parser_.eager(true);
    // The answer to a HEAD may announce a length but carries no body; without skip the parser
    // would wait for one.
    parser_.skip(answersHead);
  }

  // Takes what it can from the front of `bytes`: how much, or nullopt on a
  // malformed response. Worth calling again while not done and it took some.
  std::optional<std::size_t> take(std::string& bytes) {
    boost::beast::error_code ec;
    // May use less than it was given, for instance when a line is incomplete. The unused part
    // stays in `bytes` and is offered again once more has arrived.
    const std::size_t used = parser_.put(boost::asio::buffer(bytes), ec);
    if (!headDone_) {
      // Copied before the erase below, and over several calls if the head comes in pieces.
      head_.append(bytes, 0, used);
      if (parser_.is_header_done()) {
        // The call that completes the head may have taken body bytes as well, so the copy is cut
        // right after the blank line.
        if (const auto end = head_.find("\r\n\r\n"); end != std::string::npos) head_.resize(end + 4);
        headDone_ = true;
      }
    }
    bytes.erase(0, used);
    // need_more just says that the input ran out, so it is not reported as malformed.
    if (ec && ec != http::error::need_more) return std::nullopt;
    return used;
  }

  // The stream ended: a body that runs to the close is whole now.
  bool end() {
    // A stream that ended before its first byte holds no response at all.
    if (!parser_.got_some()) return false;
    boost::beast::error_code ec;
    // Completes a body that has neither a length nor chunks; one cut short of its Content-Length
    // gives an error here, and so false.
    parser_.put_eof(ec);
    return !ec && parser_.is_done();
  }

  bool done() const { return parser_.is_done(); }

  httpReply reply() const {
    const auto& res = parser_.get();
    httpReply out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& f : res) out.fields.emplace_back(f.name_string(), f.value());
    out.body = res.body();
    out.head = head_;
    return out;
  }

 private:
  http::response_parser<http::string_body> parser_;
  std::string head_;
  bool headDone_ = false;
};

}  // namespace

// Holds all that the client owns, behind a pointer so that a client can be moved. ok turns true
// when the last set-up step has succeeded, and reading and sending depend on it.
struct serviceClient::state {
  int fd = -1;
  std::unique_ptr<SSL_CTX, sslCtxFree> ctx;
  std::unique_ptr<SSL, sslFree> ssl;
  bool ok = false;
  std::string failure;
  std::chrono::milliseconds wait{std::chrono::seconds(10)};
  std::string pending;  // received, not yet part of a returned response

  ~state() {
    // The session goes before the descriptor it uses. No close_notify is sent, so a TLS server
    // sees the bare end of the connection.
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }

  // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. The kernel
  // takes zero as no limit, so a `t` of 0 switches the limits off.
  void socketTimeouts(std::chrono::milliseconds t) const {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // A point in time rather than a duration, so that the several waits of one read share a single
  // bound.
  steadyClock::time_point deadline(std::optional<std::chrono::milliseconds> within) const {
    return steadyClock::now() + within.value_or(wait);
  }

  // Appends what arrives before `until` to `pending`.
  got receive(steadyClock::time_point until) {
    // Rounded up because a remainder of 0.3 ms would otherwise become 0, which the socket option
    // takes as waiting without end. It becomes 1 ms instead.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now());
    // A deadline already passed is a time-out even if data lies ready in the socket.
    if (left.count() <= 0) return got::timedOut;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char chunk[65536];
    if (ssl) {
      const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
      if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        return got::data;
      }
      const int err = SSL_get_error(ssl.get(), n);
      // When the socket's time-out expires inside SSL_read, OpenSSL reports it as a wish to retry,
      // hence this mapping.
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

  // Parses what is pending before it waits for more, since the last read may have left part or all
  // of the next response there. Bytes the parser took before a nullopt are not put back.
  std::optional<httpReply> read(bool answersHead, steadyClock::time_point until) {
    if (!ok) return std::nullopt;
    replyParser parser(answersHead);
    while (!parser.done()) {
      if (!pending.empty()) {
        const auto used = parser.take(pending);
        if (!used) return std::nullopt;
        // Parses on while there is progress and something left; otherwise the parser needs new
        // bytes, and looping without receiving would spin.
        if (parser.done() || (*used > 0 && !pending.empty())) continue;
      }
      const got g = receive(until);
      if (g == got::timedOut) return std::nullopt;
      // If end() accepts the close, the parser is done and the loop's condition ends it.
      if (g == got::closed && !parser.end()) return std::nullopt;
    }
    return parser.reply();
  }

  // Repeats until all is written. A peer that stops reading makes the call fail once SO_SNDTIMEO
  // expires, which also gives false.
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
    // Named before the work starts, so that the early returns below leave the right step behind;
    // "handshake" replaces it just before connecting.
    failure = "tls set-up";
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
    // Comes after the block above so that a given minimum replaces the TLS 1.0 floor set there.
    if (tls.minVersion != 0) SSL_CTX_set_min_proto_version(ctx.get(), tls.minVersion);
    if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), tls.ciphers.c_str()) != 1) {
      return false;
    }
    if (!tls.suites.empty() && SSL_CTX_set_ciphersuites(ctx.get(), tls.suites.c_str()) != 1) return false;
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return false;
    // Makes verification also demand that the certificate names this IP address; a valid chain
    // alone is not enough. Must be set before SSL_connect, which does the check.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), std::string(host).c_str());
    SSL_set_fd(ssl.get(), fd);
    failure = "handshake";
    if (SSL_connect(ssl.get()) != 1) return false;
    failure.clear();
    return true;
  }
};

namespace {

// `text` as an address of `family` (AF_UNSPEC: either) and `port`, if it is
// a loopback address literal: the kit talks to loopback only.
std::optional<std::pair<sockaddr_storage, socklen_t>> loopbackAddress(std::string_view text,
                                                                      unsigned short port,
                                                                      int family) {
  sockaddr_storage addr{};
  socklen_t length = 0;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string name(text);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      family != AF_INET6 && inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             family != AF_INET && inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  if (!isLoopback(addr)) return std::nullopt;
  return std::pair{addr, length};
}

}  // namespace

serviceClient::serviceClient(std::string_view host, unsigned short port,
                             std::optional<tlsSettings> tls, std::string_view source)
    : state_(std::make_unique<state>()) {
  // The name of each step is stored before it is tried, so a plain return reports it, with ok
  // still false.
  state_->failure = "address";
  const auto to = loopbackAddress(host, port, AF_UNSPEC);
  if (!to) return;
  const int family = to->first.ss_family;
  state_->failure = "connect";
  state_->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state_->fd < 0) return;
  // Set before connect, because on Linux the send time-out bounds the connection attempt too.
  state_->socketTimeouts(state_->wait);
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(state_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    // Must be of the same family as the target. Port 0 lets the kernel choose, and the bind has to
    // precede connect to take effect.
    const auto from = loopbackAddress(source, 0, family);
    if (!from) {
      // The step is already "connect" by now, so it is set back; a failing bind below does report
      // "connect".
      state_->failure = "address";
      return;
    }
    if (::bind(state_->fd, reinterpret_cast<const sockaddr*>(&from->first), from->second) != 0) {
      return;
    }
  }
  if (::connect(state_->fd, reinterpret_cast<const sockaddr*>(&to->first), to->second) != 0) return;
  state_->failure.clear();
  // Without TLS the connection is ready here. With it, handshake has the last word and leaves its
  // own step name on failure.
  state_->ok = !tls || state_->handshake(*tls, host);
}

// Defaulted here, where state is a complete type, as unique_ptr needs for deleting it. A
// moved-from client has no state, so its methods must not be called.
serviceClient::serviceClient(serviceClient&&) noexcept = default;
serviceClient& serviceClient::operator=(serviceClient&&) noexcept = default;
serviceClient::~serviceClient() = default;

bool serviceClient::connected() const { return state_->ok; }

int serviceClient::fd() const { return state_->fd; }

const std::string& serviceClient::failure() const { return state_->failure; }

void serviceClient::timeout(std::chrono::milliseconds t) {
  state_->wait = t;
  // Chiefly matters for sends, as receive sets its own read time-out from the deadline on each
  // call.
  state_->socketTimeouts(t);
}

std::string serviceClient::cipher() const {
  return state_->ssl ? SSL_get_cipher_name(state_->ssl.get()) : "";
}

bool serviceClient::send(std::string_view bytes) { return state_->ok && state_->send(bytes); }

std::optional<httpReply> serviceClient::read(std::optional<std::chrono::milliseconds> within) {
  return state_->read(false, state_->deadline(within));
}

std::optional<httpReply> serviceClient::readAnswerToHead(
    std::optional<std::chrono::milliseconds> within) {
  return state_->read(true, state_->deadline(within));
}

bool serviceClient::closedByServer(std::optional<std::chrono::milliseconds> within) {
  if (!state_->ok) return false;
  // Bytes already received count as the server having sent more, so the answer is false without
  // waiting.
  if (!state_->pending.empty()) return false;
  // Data that arrives instead of a close stays in pending, so a later read still gets it.
  return state_->receive(state_->deadline(within)) == got::closed;
}

received serviceClient::readUntilClose(std::chrono::milliseconds within) {
  received out;
  if (!state_->ok) return out;
  // Fixed once for the whole loop, so a server that trickles bytes cannot prolong the wait.
  const auto until = state_->deadline(within);
  for (;;) {
    const got g = state_->receive(until);
    if (g == got::data) continue;
    out.closed = g == got::closed;
    // Includes what earlier reads left over, and empties the buffer so that nothing is returned
    // twice.
    out.bytes = std::exchange(state_->pending, {});
    return out;
  }
}

std::vector<httpReply> splitReplies(std::string_view bytes, std::size_t headAnswers,
                                    std::string& rest) {
  std::vector<httpReply> out;
  rest = std::string(bytes);
  while (!rest.empty()) {
    // out.size() is the index of the reply being parsed: with headAnswers = 1, index 0 is read
    // without a body and index 1 with one.
    replyParser parser(out.size() < headAnswers);
    // Parsing works on a copy, so that an incomplete reply remains whole in `rest`.
    std::string left = rest;
    std::optional<std::size_t> used;
    do {
      used = parser.take(left);
    } while (used && *used > 0 && !parser.done() && !left.empty());
    // An unfinished reply is accepted just when it used up all the bytes and the end of input
    // completes it, as for a body that runs to the close.
    if (!used || (!parser.done() && !(left.empty() && parser.end()))) break;
    out.push_back(parser.reply());
    rest = std::move(left);
  }
  return out;
}

std::string getRequest(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) +
         "\r\n";
}

std::string headRequest(std::string_view target, std::string_view extra) {
  // Cuts the three letters of "GET" and keeps everything from the space on, so both requests stay
  // the same but for the method.
  return "HEAD" + getRequest(target, extra).substr(3);
}

std::string uploadRequest(std::string_view target, std::uint64_t size, std::string_view extra) {
  // Builds the entire body in memory, so `size` has to be modest. A size of 3 gives
  // Content-Length: 3 and three zero bytes after the blank line.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(size) + "\r\nContent-Type: application/octet-stream\r\n" +
         std::string(extra) + "\r\n" + std::string(size, '\0');
}

}  // namespace kst::testing
