#include "tcpinfo_linux/tcpinfo.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kst {

namespace {
// glibc's struct tcp_info predates the field, and <linux/tcp.h> clashes with
// the headers Asio includes, so the field is read from the raw answer at its
// fixed place in the kernel's layout.
constexpr int tcpInfoOption = 11;  // TCP_INFO
constexpr std::size_t bytesAckedOffset = 120;
constexpr std::size_t bytesAckedEnd = bytesAckedOffset + sizeof(std::uint64_t);
constexpr std::size_t rttOffset = 68;     // tcpi_rtt
constexpr std::size_t rcvRttOffset = 92;  // tcpi_rcv_rtt
constexpr std::size_t rcvRttEnd = rcvRttOffset + sizeof(std::uint32_t);

std::uint32_t u32At(const unsigned char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

std::pair<std::uint64_t, bool> bytesAcked(int fd) noexcept {
  if (fd < 0) return {0, false};
  std::array<unsigned char, 256> info{};
  socklen_t length = info.size();
  if (getsockopt(fd, IPPROTO_TCP, tcpInfoOption, info.data(), &length) != 0) return {0, false};
  if (length < bytesAckedEnd) return {0, false};
  std::uint64_t value = 0;
  std::memcpy(&value, info.data() + bytesAckedOffset, sizeof value);
  return {value, true};
}

roundTripTimes roundTrip(int fd) noexcept {
  if (fd < 0) return {};
  std::array<unsigned char, 256> info{};
  socklen_t length = info.size();
  if (getsockopt(fd, IPPROTO_TCP, tcpInfoOption, info.data(), &length) != 0) return {};
  if (length < rcvRttEnd) return {};
  return {.smoothed = u32At(info.data() + rttOffset), .receiving = u32At(info.data() + rcvRttOffset), .ok = true};
}

}  // namespace kst
