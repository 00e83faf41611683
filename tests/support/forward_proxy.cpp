#include "support/forward_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <thread>

#include <boost/url/parse.hpp>

namespace kst::testing {

namespace {

// A blocking TCP connection to 127.0.0.1:port, on the proxy's list while it
// lives.
class upstream {
 public:
  // Enlists the socket before connecting, so a stop that comes during the connect already finds
  // it. Any failure leaves fd_ at -1, which ok() reports.
  upstream(std::uint16_t port, std::function<bool(int)> enlist, std::function<void(int)> delist)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), delist_(std::move(delist)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && !enlist(fd_)) {
      ::close(fd_);
      // Refused by the list, so it is closed here directly; release() would delist a number that
      // was never on it.
      fd_ = -1;
    }
    if (fd_ >= 0 && (port == 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
      release();
    }
  }
  upstream(const upstream&) = delete;
  upstream& operator=(const upstream&) = delete;
  ~upstream() { release(); }

  bool ok() const { return fd_ >= 0; }

  // A send may take only part of the bytes, so the view shrinks by what was accepted until nothing
  // is left.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Returns 0 for an orderly end and for an error alike; callers stop on either.
  std::size_t recv(char* out, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

  // Ends both directions; wakes a thread blocked in recv.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  int fd() const { return fd_; }

 private:
  void release() {
    if (fd_ < 0) return;
    // Off the list first, so that the proxy's stop never touches a number
    // that was closed and reused.
    delist_(fd_);
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::function<void(int)> delist_;
};

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::uint16_t portOf(std::string_view authority) {
  const auto colon = authority.rfind(':');
  std::uint16_t port = 0;
  if (colon != std::string_view::npos) std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
  return port;
}

// Copies the upstream's bytes to the client until either side ends.
void relayBack(upstream& up, scriptedConn& client) {
  std::array<char, 65536> buf;
  for (;;) {
    const auto n = up.recv(buf.data(), buf.size());
    if (n == 0 || !client.send(std::string_view(buf.data(), n))) break;
  }
  client.shutdownWrite();
}

// Copies bytes both ways between a client's TLS session and `inner` until
// the inner side ends, on this one thread: an OpenSSL session is never used
// from two at once.
void relayBoth(scriptedConn& client, upstream& inner) {
  std::array<char, 65536> buf;
  bool clientOpen = true;
  for (;;) {
    // Once the client has ended, its entry is -1 and poll ignores it; otherwise the ended socket
    // would be reported ready in every round.
    std::array<pollfd, 2> fds{pollfd{clientOpen ? client.fd() : -1, POLLIN, 0}, pollfd{inner.fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const auto bytes = client.readSome();
      if (bytes.empty()) {
        clientOpen = false;
        // Passes on only the end of the client's sending, so the rest of the inner side's answer
        // can still come back.
        inner.shutdownWrite();
      } else if (!inner.send(bytes)) {
        break;
      }
    }
    if (fds[1].revents != 0) {
      const auto n = inner.recv(buf.data(), buf.size());
      if (n == 0 || !client.send(std::string_view(buf.data(), n))) break;
    }
  }
  client.shutdownWrite();
}

}  // namespace

forwardProxy::forwardProxy(options o)
    : options_(std::move(o)), server_([this](scriptedConn& c) { serve(c); }) {
  if (options_.tls) {
    // Built after the plain server because it needs that server's port. Since TLS ends here,
    // serve() may use a connection from two threads at once.
    front_ = std::make_unique<scriptedServer>(
        [this, port = server_.port()](scriptedConn& client) {
          upstream inner(port, [this](int fd) { return enlist(fd); }, [this](int fd) { delist(fd); });
          if (inner.ok()) relayBoth(client, inner);
        },
        scriptedServer::options{.tls = options_.tls});
  }
}

forwardProxy::~forwardProxy() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes relays blocked on an upstream; stopping_ makes enlist() refuse any opened later.
    for (int fd : upstreams_) ::shutdown(fd, SHUT_RDWR);
  }
  // The servers' own stops (front_'s first) wake and join the rest.
}

// Checking the flag and adding the descriptor under one lock leaves no gap in which a new socket
// could miss the stop.
bool forwardProxy::enlist(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  upstreams_.push_back(fd);
  return true;
}

void forwardProxy::delist(int fd) {
  std::lock_guard lock(mu_);
  std::erase(upstreams_, fd);
}

std::string forwardProxy::url(const std::string& userinfo) const {
  return (front_ ? "https://" : "http://") + userinfo + "127.0.0.1:" + std::to_string(port());
}

std::vector<forwardProxy::seen> forwardProxy::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void forwardProxy::record(const request& r) {
  std::lock_guard lock(mu_);
  seen_.push_back({r.method, r.target, r.header("Proxy-Authorization")});
}

void forwardProxy::serve(scriptedConn& client) {
  auto first = client.readHead();
  if (!first) return;
  // Recorded before the checks below, so requests() also shows those answered with 407 or refused.
  record(*first);
  if (options_.requireAuthorization && first->header("Proxy-Authorization") != options_.requireAuthorization) {
    client.send(response("407 Proxy Authentication Required", {}, "Proxy-Authenticate: Basic realm=\"test\"\r\n"));
    return;
  }

  if (first->method == "CONNECT") {
    if (options_.refuseConnect) {
      client.send(response(*options_.refuseConnect, "no tunnel for you"));
      return;
    }
    upstream up(portOf(first->target), [this](int fd) { return enlist(fd); }, [this](int fd) { delist(fd); });
    if (!up.ok()) {
      client.send(response("502 Bad Gateway"));
      return;
    }
    client.send("HTTP/1.1 200 Connection established\r\n\r\n");
    // Each direction needs its own thread as both reads block. It borrows up and client by
    // reference, so it must be joined before this function returns.
    std::thread back([&] { relayBack(up, client); });
    for (auto bytes = client.readSome(); !bytes.empty(); bytes = client.readSome()) {
      if (!up.send(bytes)) break;
    }
    // The client has stopped sending or the upstream has failed; this ends relayBack's blocking
    // recv so that the join can finish.
    up.shutdown();
    back.join();
    return;
  }

  const auto target = boost::urls::parse_uri(first->target);
  if (!target) {
    client.send(response("400 Bad Request"));
    return;
  }
  upstream up(portOf(target->encoded_host_and_port()), [this](int fd) { return enlist(fd); },
              [this](int fd) { delist(fd); });
  if (!up.ok()) {
    client.send(response("502 Bad Gateway"));
    return;
  }
  std::thread back([&] { relayBack(up, client); });
  // Requests on the client's connection go upstream one after another, each
  // rewritten to origin form; responses flow back untouched.
  bool seenOne = false;
  // The head read above is the first round's request; later rounds read the next one from the same
  // connection. All of them go to the upstream chosen from the first target.
  for (auto r = std::move(first); r; r = client.readHead()) {
    // The first request was recorded before the authorization check and must not be counted twice.
    if (seenOne) record(*r);
    const auto u = boost::urls::parse_uri(r->target);
    std::string resource = u ? std::string(u->encoded_resource()) : r->target;
    if (!resource.starts_with("/")) resource.insert(0, "/");
    std::string head = r->method + " " + resource + " " + r->version + "\r\n";
    for (const auto& [name, value] : r->headers) {
      // The proxy's credentials are meant for this hop and are not passed upstream.
      if (!sameName(name, "Proxy-Authorization")) head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    if (!up.send(head)) break;
    // The body has to be moved along by its declared length before the loop reads the next head;
    // each read asks for at most 65536 bytes, so 100000 takes at least two.
    std::uint64_t left = 0;
    if (auto length = r->header("Content-Length")) left = std::stoull(*length);
    while (left > 0) {
      const auto piece = client.read(static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
      if (piece.empty() || !up.send(piece)) break;
      left -= piece.size();
    }
    seenOne = true;
  }
  up.shutdown();
  back.join();
}

}  // namespace kst::testing
