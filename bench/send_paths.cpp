// The ways a process can send zeros into TCP sockets, and the CPU each costs
// per GB: blocking sender threads, one per connection, each sending one
// endless upload (a POST head, then the body) to a receiver such as
// bench/upload_sink on loopback. Prints the rate and the process's CPU
// seconds (user + system) per GB sent.
//
//   send_paths WAY PORT [CONNECTIONS=8] [SECONDS=3] [CHUNK=1048576]
//
// WAY: write (write(2) from a read-only anonymous mapping: the zero page),
// sendfile (from a memory file that is one hole), splice (the same file into
// a pipe of CHUNK bytes, then the pipe into the socket), vmsplice (the zero
// mapping into such a pipe, then into the socket), zerocopy (send with
// MSG_ZEROCOPY from the zero mapping, completions reaped as they come).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t regionBytes = std::size_t{64} << 20;

struct settings {
  std::string way;
  int port = 0;
  int seconds = 3;
  std::size_t chunk = std::size_t{1} << 20;
  const char* zeros = nullptr;  // read-only anonymous mapping
  int file = -1;                // memory file, one hole
};

// Moves one chunk by the chosen way: bytes sent, or -1.
ssize_t sendOnce(const settings& s, int fd, const int pipeEnds[2]) {
  if (s.way == "write") return ::write(fd, s.zeros, s.chunk);
  if (s.way == "sendfile") {
    off_t off = 0;
    return ::sendfile(fd, s.file, &off, s.chunk);
  }
  if (s.way == "zerocopy") {
    const ssize_t n = ::send(fd, s.zeros, s.chunk, MSG_ZEROCOPY);
    char control[256];
    msghdr m{};
    for (;;) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
    if (n < 0 && errno == ENOBUFS) return 0;  // too many completions pending: reaped above
    return n;
  }
  ssize_t inPipe = -1;
  if (s.way == "splice") {
    loff_t off = 0;
    inPipe = ::splice(s.file, &off, pipeEnds[1], nullptr, s.chunk, 0);
  } else if (s.way == "vmsplice") {
    iovec v{const_cast<char*>(s.zeros), s.chunk};
    inPipe = ::vmsplice(pipeEnds[1], &v, 1, 0);
  }
  ssize_t out = 0;
  while (out < inPipe) {
    const ssize_t k = ::splice(pipeEnds[0], nullptr, fd, nullptr, static_cast<std::size_t>(inPipe - out), SPLICE_F_MORE);
    if (k <= 0) return -1;
    out += k;
  }
  return inPipe < 0 ? -1 : out;
}

long long sender(const settings& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (s.way == "zerocopy") ::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("send_paths: connect");
    std::exit(1);
  }
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1099511627776\r\n\r\n";
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) std::exit(1);
  int pipeEnds[2] = {-1, -1};
  if (s.way == "splice" || s.way == "vmsplice") {
    if (::pipe(pipeEnds) != 0) std::exit(1);
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(s.chunk));
  }
  long long sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = sendOnce(s, fd, pipeEnds);
    if (n < 0) {
      std::perror("send_paths: send");
      break;
    }
    sent += n;
  }
  ::close(fd);
  for (int p : pipeEnds) {
    if (p >= 0) ::close(p);
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: send_paths write|sendfile|splice|vmsplice|zerocopy PORT [CONNS] [SECONDS] [CHUNK]\n");
    return 2;
  }
  settings s;
  s.way = argv[1];
  s.port = std::atoi(argv[2]);
  const int conns = argc > 3 ? std::atoi(argv[3]) : 8;
  if (argc > 4) s.seconds = std::atoi(argv[4]);
  if (argc > 5) s.chunk = std::strtoul(argv[5], nullptr, 0);
  if (s.chunk == 0 || s.chunk > regionBytes || conns < 1 || s.seconds < 1) return 2;
  void* z = ::mmap(nullptr, regionBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  s.file = ::memfd_create("zeros", MFD_CLOEXEC);
  if (z == MAP_FAILED || s.file < 0 || ::ftruncate(s.file, static_cast<off_t>(regionBytes)) != 0) return 1;
  s.zeros = static_cast<const char*>(z);

  std::vector<long long> totals(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) threads.emplace_back([&, i] { totals[static_cast<std::size_t>(i)] = sender(s); });
  long long sum = 0;
  for (int i = 0; i < conns; ++i) {
    threads[static_cast<std::size_t>(i)].join();
    sum += totals[static_cast<std::size_t>(i)];
  }
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  const double cpu = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                     static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  std::printf("%-9s %9zu %8.0f Mbit/s %.4f s/GB\n", s.way.c_str(), s.chunk,
              static_cast<double>(sum) * 8 / 1e6 / s.seconds, sum > 0 ? cpu / (static_cast<double>(sum) / 1e9) : 0.0);
}
