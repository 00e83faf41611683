// A door on 127.0.0.1 that lets exactly a given number of connections
// through to a local port and holds every later one in its handshake for
// ever: for runs in which some connections are made and others never are.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/owned_fd.hpp"

namespace kst::testing {

// The kernel completes a handshake only while the listener's accept queue
// has room, and the queue holds exactly `admit`. The gate accepts nothing
// until that many have filled it, then fits a socket filter that drops every
// further SYN (retransmissions included), and only then accepts the admitted
// ones and relays each to 127.0.0.1:`target`, both ways.
class admitGate {
 public:
  admitGate(int admit, std::uint16_t target);
  // Why no gate can work here, or "" when it can: fitting a socket filter
  // takes CAP_NET_ADMIN on some kernels and in containers.
  static std::string unavailable();
  admitGate(const admitGate&) = delete;
  admitGate& operator=(const admitGate&) = delete;
  // Ends every relay and the gate's wait.
  ~admitGate();

  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  void open();
  void relay(ownedFd client);
  bool enlist(int a, int b);
  void delist(int a, int b);

  const int admit_;
  const std::uint16_t target_;
  ownedFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> live_;              // descriptors the destructor shuts down
  std::vector<std::thread> relays_;    // written by the gate's thread only
  std::thread gate_;
};

}  // namespace kst::testing
