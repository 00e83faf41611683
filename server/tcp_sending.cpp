#include "tcp_sending.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace kst::server {

namespace {

// glibc's struct tcp_info stops before this field: read it from the raw
// answer (linux/tcp.h, kernels since 4.2).
constexpr std::size_t bytesAckedOffset = 120;

}  // namespace

std::uint64_t ackedBytes(int fd) {
  unsigned char info[256] = {};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size) != 0) return 0;
  std::uint64_t acked = 0;
  if (size < bytesAckedOffset + sizeof acked) return 0;
  std::memcpy(&acked, info + bytesAckedOffset, sizeof acked);
  return acked;
}

void limitUnsent(int fd, int bytes) {
  // Only a tuning: a kernel without the option sends as before.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace kst::server
