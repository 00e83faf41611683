// How long an operation in flight takes to end once its scope is cancelled
// from another thread: a stalled read on a loopback socket, cancelled a
// thousand times. Prints percentiles of the stop latency.
//   cancel_bench [rounds]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/asio_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scoped.hpp"
#include "support/loopback.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace kst;

namespace {

asio::awaitable<error> readOne(tcp::socket& s, std::atomic<bool>& reading) {
  char byte = 0;
  reading = true;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return ioError("read", ec);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  runtime rt(2);
  auto pair = testing::loopbackPair();  // the server's end stays open and silent
  auto strand = asio::make_strand(rt.executor());
  tcp::socket client(strand, tcp::v4(), pair.client.release());

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto sc = scope::background().child();
    std::atomic<bool> reading{false};
    std::promise<timePoint> ended;
    asio::co_spawn(strand, underScope(sc, readOne(client, reading)),
                   [&](std::exception_ptr, error) { ended.set_value(clock::now()); });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the read is now parked in the reactor
    const timePoint cancelled = clock::now();
    sc.cancel();
    const timePoint done = ended.get_future().get();
    micros.push_back(std::chrono::duration<double, std::micro>(done - cancelled).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("stop latency of a stalled read, %d rounds (microseconds)\n", rounds);
  std::printf("p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", at(0.5), at(0.9), at(0.99), micros.back());
  return 0;
}
