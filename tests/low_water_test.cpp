// The receive low-water mark a connection sets while it drops a download
// body: how it follows the connection's pace, and that it never holds back
// the end of a body or the next response.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/low_water.hpp"
#include "runtime/runtime.hpp"
#include "runtime/scope.hpp"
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

// The rig's settings, whose dials also record the connection's descriptor
// in `fd`, so that the server's side can look at the client's socket.
clientSettings recordingDials(const std::shared_ptr<hookLog>& log, bool tls, std::atomic<int>& fd) {
  clientSettings settings = settingsFor(log, {}, tls ? makeTlsContext() : nullptr);
  settings.onDial = [inner = log->onDial(), &fd](int dialled) {
    fd = dialled;
    return inner(dialled);
  };
  return settings;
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
      clientRig rig(recordingDials(log, tls, clientFd));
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

// Waits until the peer's kernel has acknowledged every byte sent on `fd`:
// they are then in its receive queue.
void waitAcked(int fd) {
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  int unacked = 0;
  while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until at most `left` bytes wait unread in `fd`'s receive queue.
void waitDrained(int fd, std::size_t left) {
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  int queued = 0;
  while (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) > left &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
}

// A fast body, then a few bytes fewer than the mark, then a pause until the
// read is cancelled (as the download window's closing cuts it). The bytes the
// kernel held back under the mark come back with the cancellation, marked as
// held, so that every byte that arrived before the cut is accounted for.
// Over https the client's own pace at the pause often leaves its mark at 1
// (the tail is then read, not held), so there the take is met only now and
// then; what every row checks is that no byte of the tail is lost.
TEST(LowWater, ACancelledWaitHandsOverWhatTheMarkHeldBack) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};
  constexpr std::uint64_t fast = 8ull << 20;
  int largestMark = 1;
  for (const bool tls : {false, true}) {
    for (const std::uint64_t tail : {1000ull, 12'288ull, 61'440ull}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + ", tail " + std::to_string(tail));
      std::atomic<int> clientFd{-1};
      std::atomic<int> markInPause{0};
      std::promise<void> tailArrived;
      scriptedServer::options opts;
      if (tls) opts.tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()};
      scriptedServer srv(
          [&](scriptedConn& c) {
            if (!c.readRequest()) return;
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fast * 4) + "\r\n\r\n");
            c.sendFill(fast);
            waitAcked(c.fd());
            // The client has read the fast part (a slow build may lag).
            waitDrained(clientFd.load(), 0);
            c.sendFill(tail);
            waitAcked(c.fd());
            int v = 0;
            socklen_t len = sizeof v;
            if (::getsockopt(clientFd.load(), SOL_SOCKET, SO_RCVLOWAT, &v, &len) == 0) markInPause = v;
            // What the client has not read yet is what its mark holds back.
            waitDrained(clientFd.load(), v > 1 ? static_cast<std::size_t>(v) - 1 : 0);
            tailArrived.set_value();
            c.waitClosed();
          },
          opts);
      auto log = std::make_shared<hookLog>();
      clientRig rig(recordingDials(log, tls, clientFd));
      const std::string base = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(srv.port());
      ownedScope cut = scope::background().child();
      auto body = rig.start({.url = base + "/body", .discard = true, .readSize = 256 * 1024}, cut);
      tailArrived.get_future().wait();
      cut.cancel();
      const auto got = clientRig::wait(std::move(body));
      EXPECT_TRUE(got.err.is(errCanceled)) << got.err.message();
      EXPECT_EQ(got.bytes, fast + tail) << "mark at the pause: " << markInPause.load();
      largestMark = std::max(largestMark, markInPause.load());
    }
  }
  // The mark was above a tail at least once, or the hold was never tested.
  EXPECT_GT(largestMark, 1000);
}

}  // namespace
}  // namespace kst::testing
