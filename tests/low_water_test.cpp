// The receive low-water mark a connection sets while it drops a download
// body: how it follows the connection's pace, and that it never holds back
// the end of a body or the next response.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "speedtest/http/low_water.hpp"
#include "speedtest/runtime/runtime.hpp"
#include "speedtest/runtime/scope.hpp"
#include "support/client_rig.hpp"
#include "support/env_guard.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

TEST(LowWater, FollowsThePaceWithinWhatIsSureToCome) {
  constexpr std::uint64_t lots = 1ull << 40;
  struct row {
    const char* name;
    std::uint64_t bytes;
    duration over;
    std::uint64_t certain;
    std::size_t mark;
  };
  const row rows[] = {
      {"no pace yet", 0, 1ms, lots, 1},
      {"no time measured", 100'000, 0ms, lots, 1},
      {"a slow link: 300 bytes a millisecond", 300'000, 1s, lots, 1},
      {"just under 4 KiB a millisecond", 4095, 1ms, lots, 1},
      {"4 KiB a millisecond", 4096, 1ms, lots, 4096},
      {"between powers of two: the lower", 50'000, 1ms, lots, 32768},
      {"a fast connection is capped at 64 KiB", 1'000'000'000, 10ms, lots, 65536},
      {"a count that would overflow in integers", ~0ull, 1ns, lots, 65536},
      {"a pause of years", 1'000'000, std::chrono::hours(24 * 365 * 10), lots, 1},
      {"the end of the body is near", 1'000'000'000, 10ms, 20'000, 16384},
      {"less than 4 KiB still to come", 1'000'000'000, 10ms, 4095, 1},
      {"nothing sure to come", 1'000'000'000, 10ms, 0, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(lowWater(r.bytes, r.over, r.certain), r.mark) << r.name;
}

// A fast body, then a pause, then its last bytes; then the next response,
// late. While the body flows the connection asks the kernel to gather
// bytes before waking it; neither the body's end nor the next response (a
// few dozen bytes) may wait behind that mark. A stall would run into the
// scope's deadline.
TEST(LowWater, NeverHoldsBackABodysEndOrTheNextResponse) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};
  constexpr std::uint64_t fast = 8ull << 20;
  int largestMark = 1;
  for (const bool tls : {false, true}) {
    for (const std::uint64_t tail : {1ull, 20'000ull, 40'000ull, 300'000ull}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + ", tail " + std::to_string(tail));
      std::atomic<int> clientFd{-1};
      std::atomic<int> markInPause{0};
      scriptedServer::options opts;
      if (tls) opts.tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()};
      scriptedServer srv(
          [&](scriptedConn& c) {
            while (auto r = c.readRequest()) {
              if (r->target == "/next") {
                std::this_thread::sleep_for(100ms);
                c.send(response("200 OK", "next"));
                continue;
              }
              c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fast + tail) + "\r\n\r\n");
              c.sendFill(fast);
              std::this_thread::sleep_for(300ms);
              // The same process: the client's socket, as the client left it
              // waiting for the tail.
              int v = 0;
              socklen_t len = sizeof v;
              if (::getsockopt(clientFd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, &len) == 0) markInPause = v;
              c.sendFill(tail);
            }
          },
          opts);
      auto log = std::make_shared<hookLog>();
      clientSettings settings = settingsFor(log, {}, tls ? makeTlsContext() : nullptr);
      settings.onDial = [inner = log->onDial(), &clientFd](int fd) {
        clientFd = fd;
        return inner(fd);
      };
      clientRig rig(std::move(settings));
      runtime timers(1);
      const std::string base = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(srv.port());

      ownedScope first = scope::background().withDeadline(clock::now() + 5s, timers.executor());
      const auto body = clientRig::wait(rig.start({.url = base + "/body", .discard = true, .readSize = 256 * 1024}, first));
      ASSERT_FALSE(body.err) << body.err.message();
      EXPECT_EQ(body.bytes, fast + tail);
      EXPECT_TRUE(body.ended);

      ownedScope second = scope::background().withDeadline(clock::now() + 5s, timers.executor());
      const auto next = clientRig::wait(rig.start({.url = base + "/next"}, second));
      ASSERT_FALSE(next.err) << next.err.message();
      EXPECT_EQ(next.body, "next");
      EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
      // While the tail was awaited the mark stayed within it. Whether it was
      // above 1 depends on the pace of the moment before the pause.
      EXPECT_LE(static_cast<std::uint64_t>(markInPause.load()), std::max<std::uint64_t>(tail, 1));
      largestMark = std::max(largestMark, markInPause.load());
    }
  }
  // The mark was in use in at least one case, or nothing above was tested.
  EXPECT_GT(largestMark, 1);
}

}  // namespace
}  // namespace kst::testing
