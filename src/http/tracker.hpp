// How the owner of an HTTP client follows the TCP connections it dials.
#pragma once

#include <functional>
#include <memory>

namespace kst {

// Stands beside one dialled TCP connection until that connection closes.
class trackedSocket {
 public:
  virtual ~trackedSocket() = default;
  // Called once, on the connection's single close path, before its socket
  // is closed; the descriptor is still open and valid during the call.
  virtual void closing() noexcept = 0;
};

// Called when a TCP connection was established (before any proxy tunnel or TLS
// handshake), with its descriptor; may return null to follow nothing.
using dialHook = std::function<std::shared_ptr<trackedSocket>(int fd)>;

// Called each time the client obtains a connection for a request: true for an
// idle connection used before, false for a freshly dialled one.
using obtainedHook = std::function<void(bool reused)>;

}  // namespace kst
