// What the kernel lets us bound about a TCP connection's sending (what it
// tells of it, the bytes acknowledged, is tcpinfo_linux's bytesAcked).
#pragma once

namespace kst::server {

// Lets the socket take more only while fewer than `bytes` of what it holds
// are still unsent (TCP_NOTSENT_LOWAT); 0 goes back to the system's default.
// What it has already taken is not affected.
void limitUnsent(int fd, int bytes);

}  // namespace kst::server
