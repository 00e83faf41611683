// A file descriptor that closes itself: pipes, sockets and files of the test
// kit hand theirs out as these.
#pragma once

#include <utility>

namespace kst::testing {

class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }

  int get() const { return fd_; }
  void reset();
  // Gives up ownership, for a socket that another object adopts.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace kst::testing
