// Counting what the peer acknowledged: the kernel read on real loopback
// sockets, the registry of a worker's connections, and the sum over workers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speedtest/counted_conn.hpp"
#include "speedtest/socket_count.hpp"
#include "speedtest/worker.hpp"
#include "support/loopback.hpp"
#include "tcpinfo_linux/tcpinfo.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets, with what these tests do on it.
struct tcpPair {
  testing::socketPair ends = testing::loopbackPair();
  const int client = ends.client.get();
  const int server = ends.server.get();

  // Sends n bytes from the client and lets the server read them all.
  void send(std::size_t n) const {
    std::vector<char> data(n, 'x');
    std::size_t sent = 0;
    while (sent < n) sent += static_cast<std::size_t>(::write(client, data.data() + sent, n - sent));
    std::size_t got = 0;
    while (got < n) got += static_cast<std::size_t>(::read(server, data.data(), n - got));
  }

  // The client's acknowledged count once it has settled (the ACK of the last
  // segment may trail the read by a moment).
  std::uint64_t ackedAtLeast(std::uint64_t want) const {
    for (int i = 0; i < 500; ++i) {
      const auto [count, ok] = bytesAcked(client);
      if (ok && count >= want) return count;
      std::this_thread::sleep_for(2ms);
    }
    return bytesAcked(client).first;
  }
};

TEST(BytesAcked, CountsWhatThePeerAcknowledgedPlusTheSyn) {
  tcpPair p;
  EXPECT_EQ(p.ackedAtLeast(1), 1u);
  p.send(100'000);
  EXPECT_EQ(p.ackedAtLeast(100'001), 100'001u);
}

TEST(BytesAcked, FailsWithoutATcpSocket) {
  EXPECT_FALSE(bytesAcked(-1).second);
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  EXPECT_FALSE(bytesAcked(fds[0]).second);
  ::close(fds[0]);
  ::close(fds[1]);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(bytesAcked(udp).second);
  ::close(udp);
}

// Bytes the program handed to its socket but the peer has not acknowledged
// (they sit in our send buffer) do not count.
TEST(BytesAcked, BufferedBytesAreNotCounted) {
  tcpPair p;
  int small = 4096;
  ::setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(p.client, F_SETFL, O_NONBLOCK);
  std::vector<char> data(65536, 'x');
  std::uint64_t written = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto n = ::write(p.client, data.data(), data.size());
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  std::this_thread::sleep_for(50ms);
  const auto [acked, ok] = bytesAcked(p.client);
  ASSERT_TRUE(ok);
  EXPECT_GT(written, 0u);
  // The peer reads nothing: what it acknowledged is bounded by its receive
  // window, far below what was written.
  EXPECT_LT(acked + 65536, written + 1);
}

struct countedWorker {
  worker w;
  std::vector<std::unique_ptr<tcpPair>> pairs;
  std::vector<std::shared_ptr<countedConn>> tracked;

  std::size_t dial() {
    pairs.push_back(std::make_unique<tcpPair>());
    tracked.push_back(track(w, pairs.back()->client));
    return pairs.size() - 1;
  }
};

TEST(CountedConn, TrackRegistersAndMarksDialed) {
  countedWorker cw;
  EXPECT_FALSE(cw.w.dialed.load());
  cw.dial();
  cw.dial();
  cw.dial();
  EXPECT_TRUE(cw.w.dialed.load());
  ASSERT_EQ(cw.w.conns.size(), 3u);
  // Closing the middle one keeps the others in their order.
  cw.tracked[1]->closing();
  ASSERT_EQ(cw.w.conns.size(), 2u);
  EXPECT_EQ(cw.w.conns[0], cw.tracked[0]);
  EXPECT_EQ(cw.w.conns[1], cw.tracked[2]);
  // A second close of the same connection changes nothing.
  cw.tracked[1]->closing();
  EXPECT_EQ(cw.w.conns.size(), 2u);
  EXPECT_EQ(cw.w.retired, 0u);  // not counting: closes add nothing
}

TEST(SocketCount, SumsLiveAndClosedConnectionsSinceTheStart) {
  countedWorker a, b;
  const auto before = a.dial();  // dialled before the start, closed during it
  a.pairs[before]->send(1000);
  a.pairs[before]->ackedAtLeast(1001);
  const auto live = b.dial();
  std::vector<std::shared_ptr<worker>> workers{std::shared_ptr<worker>(&a.w, [](worker*) {}),
                                               std::shared_ptr<worker>(&b.w, [](worker*) {})};
  socketCount count(workers, false);
  count.start();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.delivered(), (std::pair<std::int64_t, bool>{0, true}));

  a.pairs[before]->send(5000);
  a.pairs[before]->ackedAtLeast(6001);
  b.pairs[live]->send(7000);
  b.pairs[live]->ackedAtLeast(7001);
  EXPECT_EQ(count.delivered().first, 12000);

  // Closing a connection during the measurement keeps its bytes.
  a.tracked[before]->closing();
  EXPECT_EQ(a.w.retired, 5000u);
  EXPECT_EQ(count.delivered().first, 12000);
  a.tracked[before]->closing();
  EXPECT_EQ(count.delivered().first, 12000);

  // One dialled after the start counts from its beginning (its SYN too).
  const auto after = a.dial();
  a.pairs[after]->send(3000);
  a.pairs[after]->ackedAtLeast(3001);
  EXPECT_EQ(count.delivered().first, 15001);
}

TEST(SocketCount, WorkerWithoutConnectionAtStartMakesItInvalid) {
  countedWorker a, b;
  a.dial();
  std::vector<std::shared_ptr<worker>> workers{std::shared_ptr<worker>(&a.w, [](worker*) {}),
                                               std::shared_ptr<worker>(&b.w, [](worker*) {})};
  socketCount count(workers, false);
  count.start();
  EXPECT_FALSE(count.ok());
  b.dial();  // a later connection does not mend it
  EXPECT_EQ(count.delivered(), (std::pair<std::int64_t, bool>{0, false}));
}

TEST(SocketCount, TlsScaling) {
  EXPECT_EQ(withoutTlsOverhead(16406), 16384u);
  EXPECT_EQ(withoutTlsOverhead(1), 0u);
  EXPECT_EQ(withoutTlsOverhead(0), 0u);
  EXPECT_EQ(withoutTlsOverhead(32812), 32768u);
  // From 2^50 on the product wraps before the division, as the counter's
  // arithmetic always has.
  EXPECT_EQ(withoutTlsOverhead(std::uint64_t{1} << 50), 0u);
  EXPECT_EQ(withoutTlsOverhead((std::uint64_t{1} << 50) - 1), 1124390105675334u);
  struct tc {
    const char* url;
    bool scaled;
  };
  for (auto [url, scaled] : {tc{"https://x", true}, tc{"HTTPS://x", false}, tc{"http://x", false},
                             tc{"https:/", false}, tc{"", false}}) {
    EXPECT_EQ(tlsScaled(url), scaled) << url;
  }
}

TEST(DurationText, CompactNotation) {
  struct tc {
    duration d;
    const char* text;
  };
  for (auto [d, text] : {tc{3s, "3s"}, tc{1500ms, "1.5s"}, tc{250ms, "250ms"}, tc{0s, "0s"}, tc{90s, "1m30s"},
                         tc{3600s, "1h0m0s"}, tc{1500us, "1.5ms"}, tc{duration(42), "42ns"}, tc{-3s, "-3s"}}) {
    EXPECT_EQ(durationText(d), text);
  }
}

}  // namespace
}  // namespace kst
