/*
 * Admits a fixed number of loopback connections by means of the kernel's accept queue and a packet
 * filter, then relays their bytes to a target port. The constructor binds and listens, then starts
 * the gate thread, which waits for a full queue, fits the filter and only then accepts. Each
 * accepted connection gets a relay thread of its own. The stop flag and the list of live
 * descriptors let the destructor wake the relays before it joins them.
 */
#include "support/admit_gate.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace kst::testing {

namespace {

// Reads errno, so a system call's result has to be checked before another call can change it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("admit gate: ") + what + ": " + std::strerror(errno));
}

sockaddr_in loopbackAt(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Connections whose handshake is complete and not yet accepted.
int queued(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A failed read gives -1, which is below every permitted admit count and so never passes for a
  // full queue.
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);  // a listener's queue length
}

// Drops every packet with SYN set; lets the rest through. A socket filter
// sees a TCP segment from its header on: the flags are its 14th byte.
bool attachSynDrop(int socket) {
  // Flags 0x02 (SYN) match the mask and fall through to return 0, which drops the packet; flags
  // 0x10 (ACK) do not match, skip one instruction and keep the whole packet.
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

void dropSyns(int listener) { check(attachSynDrop(listener), "attach filter"); }

}  // namespace

admitGate::admitGate(int admit, std::uint16_t target)
    : admit_(admit), target_(target), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  check(admit >= 1, "admit at least one");
  check(listener_.get() >= 0, "socket");
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // addr.
  sockaddr_in addr = loopbackAt(0);
  socklen_t len = sizeof addr;
  check(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  // The queue is full once it holds backlog + 1.
  check(::listen(listener_.get(), admit - 1) == 0, "listen");
  gate_ = std::thread([this] { open(); });
}

std::string admitGate::unavailable() {
  // Tries the very filter the gate needs on a throwaway socket, so no connection is involved.
  const ownedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::string("socket: ") + std::strerror(errno);
  if (!attachSynDrop(probe.get())) return std::string("cannot fit a socket filter: ") + std::strerror(errno);
  return {};
}

admitGate::~admitGate() {
  {
    // Shutting down under the lock is what keeps the numbers valid: a relay delists its
    // descriptors before it closes them.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  // The gate's thread goes first, since it may still be adding to relays_ until it ends.
  gate_.join();
  for (auto& t : relays_) t.join();
}

std::string admitGate::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A relay that arrives after the stop is turned away here; otherwise nobody would shut its sockets
// down and the join would wait on it.
bool admitGate::enlist(int a, int b) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  live_.push_back(a);
  live_.push_back(b);
  return true;
}

void admitGate::delist(int a, int b) {
  std::lock_guard lock(mu_);
  std::erase(live_, a);
  std::erase(live_, b);
}

void admitGate::open() {
  // A wait on the kernel, which tells nobody when its queue fills.
  while (queued(listener_.get()) < admit_) {
    if (stopping_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Has to come before the first accept: each accept frees a place in the queue, and a held
  // connection's repeated SYN could take it.
  dropSyns(listener_.get());
  for (int i = 0; i < admit_; ++i) {
    ownedFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    relays_.emplace_back([this, c = std::move(client)]() mutable { relay(std::move(c)); });
  }
}

void admitGate::relay(ownedFd client) {
  ownedFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopbackAt(target_);
  if (up.get() < 0 || ::connect(up.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  if (!enlist(client.get(), up.get())) return;
  // Copies each way until that way ends; a failure ends it too.
  const std::array<int, 2> from{client.get(), up.get()};
  std::array<pollfd, 2> fds{pollfd{from[0], POLLIN, 0}, pollfd{from[1], POLLIN, 0}};
  std::array<char, 65536> buf;
  // Counts the directions still open, so one side may finish sending while the other goes on.
  for (int flowing = 2; flowing > 0;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const int to = from[1 - i];
      const ssize_t n = ::recv(from[i], buf.data(), buf.size(), 0);
      // The sockets block, so a send shorter than n is taken as a failure and ends this direction
      // like an end of input.
      if (n > 0 && ::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) == n) continue;
      ::shutdown(to, SHUT_WR);
      // poll ignores a negative descriptor, which retires this direction without moving the
      // other's index.
      fds[i].fd = -1;
      --flowing;
    }
  }
  delist(client.get(), up.get());
}

}  // namespace kst::testing
