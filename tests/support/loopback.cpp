#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kst::testing {

namespace {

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
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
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
  check(connectTo(pair.client.get(), addr), "connect");
  int accepted = -1;
  do {
    accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  pair.server = ownedFd(accepted);
  check(pair.server.get() >= 0, "accept");
  return pair;
}

blackhole::blackhole() : listener_(tcpSocket()) {
  sockaddr_in addr = bindLoopback(listener_);
  check(::listen(listener_.get(), 0) == 0, "listen");
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue; nobody ever accepts, so later SYNs are dropped.
  for (int i = 0; i < 4; ++i) {
    fillers_.push_back(tcpSocket(SOCK_NONBLOCK));
    ::connect(fillers_.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string blackhole::url() const { return urlOf(port_); }

void blackhole::shutdown() const { ::shutdown(listener_.get(), SHUT_RDWR); }

refusedPort::refusedPort() : fd_(tcpSocket()) { port_ = ntohs(bindLoopback(fd_).sin_port); }

std::string refusedPort::url() const { return urlOf(port_); }

}  // namespace kst::testing
