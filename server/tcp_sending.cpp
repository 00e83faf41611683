#include "tcp_sending.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kst::server {

void limitUnsent(int fd, int bytes) {
  // Only a tuning: a kernel without the option sends as before.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

}  // namespace kst::server
