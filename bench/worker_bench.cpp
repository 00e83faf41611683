// One worker's measured downloads and uploads against the local service on
// loopback, next to a plain socket copy of the same duration in the same
// process, as a ratio. The machine is shared: read the ratio, not the figures.
//   worker_bench [seconds]
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "service.hpp"
#include "support/loopback.hpp"
#include "support/worker_rig.hpp"

using namespace kst;

namespace {

// Gbit/s of a plain TCP copy over loopback: one thread writes 64 KiB buffers,
// another reads them, for `length`.
double socketCopy(duration length) {
  const auto pair = testing::loopbackPair();
  const int sender = pair.client.get();
  const int receiver = pair.server.get();

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<char> buf(65536);
    while (!stop && ::write(sender, buf.data(), buf.size()) > 0) {
    }
    ::shutdown(sender, SHUT_WR);
  });
  std::vector<char> buf(65536);
  std::uint64_t got = 0;
  const auto begin = clock::now();
  const auto until = begin + length;
  while (clock::now() < until) {
    const auto n = ::read(receiver, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = seconds(clock::now() - begin);
  stop = true;
  while (::read(receiver, buf.data(), buf.size()) > 0) {
  }
  writer.join();
  return static_cast<double>(got) * 8 / secs / 1e9;
}

// Gbit/s of one worker measuring in direction `dir` for `length`.
double workerRate(const std::string& url, mode dir, duration length) {
  testing::workerRig rig(url, dir, {.window = length, .drain = std::chrono::seconds(3), .threads = threadCap()});
  auto [fig, warmErr] = rig.await(warm(*rig.w, scope::background(), clock::now() + std::chrono::seconds(6)));
  if (auto err = warmErr) {
    std::fprintf(stderr, "warm-up failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  const timePoint start = clock::now();
  auto [end, err, inProbe] = rig.await(measure(*rig.w, scope::background(), start, rig.cfg, fig));
  if (err) {
    std::fprintf(stderr, "measurement failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  // Downloads count inside the window; uploads what the service acknowledged.
  const double bytes = static_cast<double>(dir == modeDown ? rig.w->counters.bytes.load() : rig.w->counters.acked);
  const double secs = dir == modeDown ? seconds(length) : seconds(end - start);
  return bytes * 8 / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  server::service svc;
  server::options o;
  o.port = 0;
  if (auto err = svc.start(o)) {
    std::fprintf(stderr, "service: %s\n", err.message.c_str());
    return 1;
  }
  const double copy = socketCopy(length);
  const double down = workerRate(svc.url(), modeDown, length);
  const double up = workerRate(svc.url(), modeUp, length);
  std::printf("%-28s %10s %8s\n", "one connection, loopback", "Gbit/s", "ratio");
  std::printf("%-28s %10.1f %8s\n", "plain socket copy", copy, "1.00");
  std::printf("%-28s %10.1f %8.2f\n", "worker download (measured)", down, down / copy);
  std::printf("%-28s %10.1f %8.2f\n", "worker upload (measured)", up, up / copy);
  return 0;
}
