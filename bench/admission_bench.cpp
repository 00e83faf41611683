// The service's CPU per accepted and per refused connection with few and with
// very many connections open, side by side in one run: the cost of letting
// one in, or turning one away, should not grow with what is open.
//   admission_bench [newcomers] [rounds] [server-binary]   # defaults: 4000, 3, the built one
//
// For each level the service runs as a process of its own (one I/O thread,
// no rate floor, long time-outs), with `level` connections held open in the
// middle of an upload (they never make room) from 100 loopback addresses
// (127.0.3.x). Then `newcomers` connections, one after another from
// 127.0.4.x, each ask GET /latency and leave: all admitted. Then the service
// is filled to its limit and as many again arrive: all refused (a 503, or
// closed at once). The service's CPU time is read from /proc (schedstat, in
// nanoseconds) before and after each phase. The large level is as many as fit
// under the descriptor limit (20,000 here: 19,808 open).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int heldPerAddress = 200;
constexpr int headroom = 64;  // places left free for the admitted newcomers

// A blocking TCP connection from `source` to 127.0.0.1:port with 5 s
// time-outs, or -1.
int dial(const std::string& source, unsigned short port) {
  const int fd = kst::testing::dialFrom(source, port, 5s).release();
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until the end of a header block; false when none came.
bool readHead(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the service closes; the first status seen, 0 for none.
int readToEnd(int fd) {
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// CPU time of every thread of `pid`, in nanoseconds.
std::uint64_t cpuNanos(pid_t pid) {
  std::uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) total += ns;
  }
  ::closedir(dir);
  return total;
}

struct figures {
  std::size_t open = 0;
  double acceptedMicros = 0, refusedMicros = 0;
  int accepted = 0, refused = 0;
};

const std::string upload =
    "POST /upload HTTP/1.1\r\nHost: b\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n";

// Holds `count` connections open in the middle of an upload, each told to
// go on (so the service has its header); false when one fails.
bool holdBusy(std::vector<int>& held, std::size_t count, unsigned short port) {
  while (held.size() < count) {
    const std::string source = "127.0.3." + std::to_string(held.size() / heldPerAddress + 1);
    const int fd = dial(source, port);
    if (fd < 0 || !sendAll(fd, upload) || !readHead(fd)) {
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "could not hold connection %zu open\n", held.size() + 1);
      return false;
    }
    held.push_back(fd);
  }
  return true;
}

// `newcomers` connections one after another, each asking GET /latency; how
// many got `status`, and the service's CPU nanoseconds meanwhile.
std::pair<int, std::uint64_t> arrivals(int newcomers, unsigned short port, pid_t service,
                                       int status, int& sourceTurn) {
  const std::string request = "GET /latency HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  int got = 0;
  const auto before = cpuNanos(service);
  for (int i = 0; i < newcomers; ++i) {
    // Spread over addresses, so that no source runs out of ports.
    const std::string source = "127.0.4." + std::to_string(sourceTurn++ % 200 + 1);
    const int fd = dial(source, port);
    if (fd < 0) continue;
    sendAll(fd, request);
    const int answer = readToEnd(fd);
    got += answer == status || (status == 503 && answer == 0);
    ::close(fd);
  }
  return {got, cpuNanos(service) - before};
}

figures measure(const std::string& binary, std::size_t level, int newcomers, int& sourceTurn) {
  figures out;
  auto outPipe = kst::testing::makePipe();
  const std::size_t limit = level + headroom;
  kst::testing::launchSpec spec;
  spec.path = binary;
  spec.argv = {binary, "--port", "0", "--threads", "1", "--max-connections",
               std::to_string(limit), "--max-per-address", std::to_string(heldPerAddress),
               "--min-rate", "0", "--idle-timeout", "86400", "--request-timeout", "60"};
  spec.env = kst::testing::environmentWith({});
  spec.stdoutFd = outPipe.write.get();
  spec.stderrFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto child = kst::testing::launch(spec);
  ::close(spec.stderrFd);
  outPipe.write.reset();
  const auto ready = kst::testing::readLine(outPipe.read.get(), 10s).value_or("");
  const auto colon = ready.rfind(':');
  if (!ready.starts_with("listening on ") || colon == std::string::npos) {
    std::fprintf(stderr, "the service did not start\n");
    return out;
  }
  const auto port = static_cast<unsigned short>(std::atoi(ready.c_str() + colon + 1));

  std::vector<int> held;
  held.reserve(limit);
  if (holdBusy(held, level, port)) {
    out.open = held.size();
    const auto [accepted, acceptedNanos] = arrivals(newcomers, port, child.pid(), 204, sourceTurn);
    out.accepted = accepted;
    out.acceptedMicros = static_cast<double>(acceptedNanos) / 1e3 / newcomers;
    if (holdBusy(held, limit, port)) {
      const auto [refused, refusedNanos] = arrivals(newcomers, port, child.pid(), 503, sourceTurn);
      out.refused = refused;
      out.refusedMicros = static_cast<double>(refusedNanos) / 1e3 / newcomers;
    }
  }
  for (const int fd : held) ::close(fd);
  child.signal(SIGTERM);
  child.waitFor(30s);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int newcomers = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string binary = argc > 3 ? argv[3] : KST_SERVER_BIN;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // What the service can hold under the same limit (see descriptors.hpp:
  // 64 kept for itself and up to 64 for 503s), less the headroom.
  const std::size_t most = limit.rlim_cur == RLIM_INFINITY ? 20000 : limit.rlim_cur;
  const std::size_t large = std::min<std::size_t>(20000, most - 64 - 64 - 1 - headroom);
  const std::size_t levels[] = {256, large};

  std::printf("service: %s\n%d newcomers per phase, one I/O thread, %d rounds\n\n", binary.c_str(),
              newcomers, rounds);
  std::printf("%5s  %8s  %12s  %12s  %9s  %9s\n", "round", "open", "us/accepted", "us/refused",
              "accepted", "refused");
  int sourceTurn = 0;
  std::vector<double> accepted[2], refused[2];
  std::size_t open[2] = {0, 0};
  for (int round = 0; round < rounds; ++round) {
    // Alternate which level goes first: the machine's load drifts.
    for (int k = 0; k < 2; ++k) {
      const int i = (round + k) % 2;
      const auto f = measure(binary, levels[i], newcomers, sourceTurn);
      std::printf("%5d  %8zu  %12.1f  %12.1f  %9d  %9d\n", round + 1, f.open, f.acceptedMicros,
                  f.refusedMicros, f.accepted, f.refused);
      open[i] = f.open;
      accepted[i].push_back(f.acceptedMicros);
      refused[i].push_back(f.refusedMicros);
    }
  }
  const double a0 = median(accepted[0]), a1 = median(accepted[1]);
  const double r0 = median(refused[0]), r1 = median(refused[1]);
  std::printf("\nmedians: %zu open: %.1f us/accepted, %.1f us/refused; %zu open: %.1f, %.1f\n",
              open[0], a0, r0, open[1], a1, r1);
  if (a0 > 0 && r0 > 0) {
    std::printf("ratio %zu/%zu open: accepted %.2fx, refused %.2fx\n", open[1], open[0], a1 / a0,
                r1 / r0);
  }
  return 0;
}
