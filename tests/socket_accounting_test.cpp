// Counting what the peer acknowledged: the kernel read on real loopback
// sockets, the ledger of a worker's connections, and the sum over ledgers.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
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

// A socket ledger with real loopback connections registered in it.
struct countedLedger {
  std::shared_ptr<socketLedger> ledger = std::make_shared<socketLedger>();
  std::vector<std::unique_ptr<tcpPair>> pairs;
  std::vector<std::shared_ptr<countedConn>> tracked;

  std::size_t dial() {
    pairs.push_back(std::make_unique<tcpPair>());
    tracked.push_back(track(*ledger, pairs.back()->client));
    return pairs.size() - 1;
  }
};

TEST(CountedConn, TrackRegistersInDialOrderAndCloseLeavesOnce) {
  countedLedger cl;
  cl.dial();
  cl.dial();
  cl.dial();
  ASSERT_EQ(cl.ledger->conns.size(), 3u);
  // Closing the middle one keeps the others in their order.
  cl.tracked[1]->closing();
  ASSERT_EQ(cl.ledger->conns.size(), 2u);
  EXPECT_EQ(cl.ledger->conns[0], cl.tracked[0]);
  EXPECT_EQ(cl.ledger->conns[1], cl.tracked[2]);
  // A second close of the same connection changes nothing.
  cl.tracked[1]->closing();
  EXPECT_EQ(cl.ledger->conns.size(), 2u);
  EXPECT_EQ(cl.ledger->retired, 0u);  // not counting: closes add nothing
}

// The hook the worker gives its client: every dial marks the worker dialled
// and lands in the worker's own ledger.
TEST(CountedConn, WorkerDialHookMarksDialedAndRegisters) {
  boost::asio::io_context ctx;
  config cfg;
  cfg.url = "http://127.0.0.1:9";
  const auto w = newWorker(sharedRouteFor(cfg), modeUp, ctx.get_executor(), nullptr, nullptr);
  EXPECT_FALSE(w->counters.dialed.load());
  tcpPair p;
  const auto c = onDial(*w, p.client);
  EXPECT_TRUE(w->counters.dialed.load());
  ASSERT_EQ(w->ledger.conns.size(), 1u);
  EXPECT_EQ(w->ledger.conns[0], c);
  EXPECT_EQ(&c->ledger, &w->ledger);
}

TEST(SocketCount, SumsLiveAndClosedConnectionsSinceTheStart) {
  countedLedger a, b;
  const auto before = a.dial();  // dialled before the start, closed during it
  a.pairs[before]->send(1000);
  a.pairs[before]->ackedAtLeast(1001);
  const auto live = b.dial();
  socketCount count({a.ledger, b.ledger}, false);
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
  EXPECT_EQ(a.ledger->retired, 5000u);
  EXPECT_EQ(count.delivered().first, 12000);
  a.tracked[before]->closing();
  EXPECT_EQ(count.delivered().first, 12000);

  // One dialled after the start counts from its beginning (its SYN too).
  const auto after = a.dial();
  a.pairs[after]->send(3000);
  a.pairs[after]->ackedAtLeast(3001);
  EXPECT_EQ(count.delivered().first, 15001);
}

TEST(SocketCount, LedgerWithoutConnectionAtStartMakesItInvalid) {
  countedLedger a, b;
  a.dial();
  socketCount count({a.ledger, b.ledger}, false);
  count.start();
  EXPECT_FALSE(count.ok());
  b.dial();  // a later connection does not mend it
  EXPECT_EQ(count.delivered(), (std::pair<std::int64_t, bool>{0, false}));
}

// An https count takes the TLS framing off the sum over all connections, the
// closed ones included; an http count reports the kernel's bytes as they are.
// 10,000 + 6,406 bytes scale to 16,384 together, to 16,383 one by one.
TEST(SocketCount, HttpsCountIsScaledAsOneSum) {
  struct tc {
    bool tls;
    std::int64_t want;
  };
  for (const auto [tls, want] : {tc{false, 16406}, tc{true, 16384}}) {
    SCOPED_TRACE(tls ? "https" : "http");
    countedLedger a, b;
    const auto closed = a.dial();
    const auto live = b.dial();
    socketCount count({a.ledger, b.ledger}, tls);
    count.start();
    ASSERT_TRUE(count.ok());
    a.pairs[closed]->send(10000);
    a.pairs[closed]->ackedAtLeast(10001);
    a.tracked[closed]->closing();
    b.pairs[live]->send(6406);
    b.pairs[live]->ackedAtLeast(6407);
    EXPECT_EQ(count.delivered(), (std::pair<std::int64_t, bool>{want, true}));
  }
}

TEST(SocketCount, TlsScaling) {
  EXPECT_EQ(withoutTlsOverhead(16406), 16384u);
  EXPECT_EQ(withoutTlsOverhead(1), 0u);
  EXPECT_EQ(withoutTlsOverhead(0), 0u);
  EXPECT_EQ(withoutTlsOverhead(32812), 32768u);
  // From 2^50 on a 64-bit product would wrap before the division; every
  // count scales exactly, up to the largest.
  EXPECT_EQ(withoutTlsOverhead(std::uint64_t{1} << 50), 1124390105675335u);
  EXPECT_EQ(withoutTlsOverhead((std::uint64_t{1} << 50) - 1), 1124390105675334u);
  EXPECT_EQ(withoutTlsOverhead(UINT64_MAX), 18422007491384694237u);
  // Which base URLs are scaled: ServiceRoute.Answers (proxy_test).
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
