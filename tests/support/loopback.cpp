#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kst::testing {

namespace {

// The message takes its reason from errno, so a check has to come before anything else that could
// change errno.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("loopback: ") + what + ": " + std::strerror(errno));
}

ownedFd tcpSocket(int flags = 0) {
  ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  check(fd.get() >= 0, "socket");
  return fd;
}

// Binds `fd` to a free port of 127.0.0.1 and gives the address taken.
sockaddr_in bindLoopback(const ownedFd& fd) {
  // The port stays 0, which lets the kernel choose a free one; getsockname below then overwrites
  // addr with the port it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  return addr;
}

std::string urlOf(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A blocking connect that a signal interrupts goes on in the background:
// wait for it to finish instead of failing (a fuzzer's timer, say).
bool connectTo(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  // Calling connect again would fail with EALREADY. The socket turns writable once the attempt is
  // over, whether it succeeded or not, and SO_ERROR then tells which.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  // Puts the outcome where a failed connect would have left it, so callers can read errno either
  // way.
  errno = err;
  return err == 0;
}

}  // namespace

bool isLoopback(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
  }
  return addr.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
}

socketPair loopbackPair() {
  const ownedFd listener = tcpSocket();
  sockaddr_in addr = bindLoopback(listener);
  check(::listen(listener.get(), 1) == 0, "listen");
  socketPair pair{.client = tcpSocket(), .server = {}};
  // One thread can connect before it accepts, because the kernel completes the handshake and keeps
  // the connection in the listener's queue.
  check(connectTo(pair.client.get(), addr), "connect");
  int accepted = -1;
  do {
    accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  // The temporary goes away holding the old -1 and closes nothing, so errno from accept4 still
  // stands for the check below.
  pair.server = ownedFd(accepted);
  check(pair.server.get() >= 0, "accept");
  return pair;
}

ownedFd dialFrom(std::string_view source, std::uint16_t port, std::optional<std::chrono::milliseconds> wait) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // The source port stays 0 for the kernel to choose; only the address is fixed.
  if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1 ||
      (ntohl(from.sin_addr.s_addr) >> 24) != 127) {
    errno = EINVAL;
    return {};
  }
  ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  // Set before connecting, because on Linux the send timeout bounds connect too: it then fails
  // with EINPROGRESS, which connectTo reports as a failure at once. A wait of 1500 ms becomes
  // 1,500,000 microseconds, stored as 1 s and 500,000 us.
  if (wait) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*wait).count();
    const timeval t{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 || !connectTo(fd.get(), to)) {
    return {};
  }
  return fd;
}

bool endAcknowledged(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // In FIN_WAIT1, CLOSING and LAST_ACK our FIN is still unacknowledged, so those give false. CLOSE
  // is where LAST_ACK leads when the peer ended its side first.
  return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT || info.tcpi_state == TCP_CLOSE;
}

blackhole::blackhole() : listener_(tcpSocket()) {
  sockaddr_in addr = bindLoopback(listener_);
  // Linux calls the queue full only when its length exceeds the backlog, so 0 still admits one
  // connection.
  check(::listen(listener_.get(), 0) == 0, "listen");
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue; nobody ever accepts, so later SYNs are dropped.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since the connects that find the queue full would otherwise hang the
    // constructor. Their result is not checked; the poll below shows whether one got through.
    fillers_.push_back(tcpSocket(SOCK_NONBLOCK));
    ::connect(fillers_.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A connect in progress already has its local port, so it can be read before the handshake
    // ends.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    check(::getsockname(fillers_.back().get(), reinterpret_cast<sockaddr*>(&local), &len) == 0, "getsockname");
    fillerPorts_.push_back(ntohs(local.sin_port));
  }
  // A listener is readable once a connection waits in its queue: the queue,
  // of one, is then full.
  pollfd p{listener_.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 10'000);
  } while (ready < 0 && errno == EINTR);
  // A poll that runs out its ten seconds returns 0 and fails here too.
  check(ready == 1, "no connection filled the queue");
}

std::string blackhole::url() const { return urlOf(port_); }

void blackhole::shutdown() const { ::shutdown(listener_.get(), SHUT_RDWR); }

std::size_t blackhole::waiting() const {
  std::size_t n = 0;
  for (const auto& s : listedSockets()) {
    if (s.state != 2 || s.remotePort != port_) continue;  // 2: SYN-SENT
    // Fillers whose own SYN was dropped are in SYN-SENT towards the same port, so the state alone
    // cannot tell them from a test's connects.
    if (std::ranges::find(fillerPorts_, s.localPort) != fillerPorts_.end()) continue;
    ++n;
  }
  return n;
}

namespace {

// Ports arrive in network byte order and are swapped; the queue sizes are already in host order.
listedSocket fromDiagnostics(const inet_diag_msg& m) {
  return {.localPort = ntohs(m.id.idiag_sport),
          .remotePort = ntohs(m.id.idiag_dport),
          .state = m.idiag_state,
          .unsent = m.idiag_wqueue,
          .unread = m.idiag_rqueue};
}

// Sends `request` to the kernel's socket diagnostics and hands each socket
// of the answer to `take`. A request for one socket that the kernel does not
// know answers with nothing.
template <typename Take>
void askDiagnostics(inet_diag_req_v2 request, bool dump, Take take) {
  const ownedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  check(fd.get() >= 0, "socket diagnostics (NETLINK_SOCK_DIAG)");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // The 16-byte header and the 56-byte request lie together without padding, 72 bytes in all.
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  ask.request = request;
  check(::send(fd.get(), &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask), "socket diagnostics request");
  // A netlink datagram larger than the buffer would be cut and its rest lost, hence the generous
  // size.
  std::vector<char> buffer(256 * 1024);
  // A dump arrives as several datagrams, each with several messages, and ends with NLMSG_DONE.
  for (;;) {
    const auto got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    check(got > 0, "socket diagnostics answer");
    auto left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT answers a lookup of one socket that does not exist: `take` is then not called.
        check(e->error == 0 || (!dump && e->error == -ENOENT), "socket diagnostics refused the request");
        return;
      }
      take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      // A single lookup gets one message and no NLMSG_DONE, so another recv would block.
      if (!dump) return;
    }
  }
}

inet_diag_req_v2 tcpRequest(int family) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;  // every state, as the kernel's own list has them
  // Without a cookie the kernel matches by addresses and ports alone.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// An endpoint's port and address as socket diagnostics name them.
void describe(const sockaddr_storage& a, __be16& port, __be32 (&address)[4]) {
  // Values stay in network byte order, as the request wants them. IPv4 fills only the first of the
  // four words; the others keep the zeros from tcpRequest.
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, sizeof in6.sin6_addr);
  } else {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    port = in.sin_port;
    address[0] = in.sin_addr.s_addr;
  }
}

}  // namespace

std::vector<listedSocket> listedSockets() {
  std::vector<listedSocket> out;
  for (int family : {AF_INET, AF_INET6}) {
    askDiagnostics(tcpRequest(family), true, [&](const inet_diag_msg& m) { out.push_back(fromDiagnostics(m)); });
  }
  return out;
}

std::optional<listedSocket> peerSocket(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return std::nullopt;
  }
  // The other end's own view: its source is our peer, its destination us.
  auto request = tcpRequest(peer.ss_family);
  // If we are port 40000 connected to 8080, this asks for the socket with source 8080 and
  // destination 40000.
  describe(peer, request.id.idiag_sport, request.id.idiag_src);
  describe(local, request.id.idiag_dport, request.id.idiag_dst);
  std::optional<listedSocket> out;
  askDiagnostics(request, false, [&](const inet_diag_msg& m) { out = fromDiagnostics(m); });
  return out;
}

std::optional<std::size_t> unreadByPeer(int fd) {
  const auto peer = peerSocket(fd);
  if (!peer) return std::nullopt;
  return peer->unread;
}

refusedPort::refusedPort() : fd_(tcpSocket()) { port_ = ntohs(bindLoopback(fd_).sin_port); }

std::string refusedPort::url() const { return urlOf(port_); }

}  // namespace kst::testing
