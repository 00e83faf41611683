// What a hostile or broken service can make the client do over a real
// loopback connection: framing that arrives in pieces far apart, and framing
// that never ends. The client must read the first whole and stop the second
// early, with a clear error and without holding what it was sent.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "support/client_rig.hpp"
#include "support/scripted_server.hpp"
#include "support/waiting.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The end of a chunked body sent in three pieces 200 ms apart, so each piece
// reaches the client in a read of its own.
TEST(HttpClientBounds, ReadsALastChunkSplitAcrossReads) {
  for (const std::string before : {"", "2\r\nok\r\n"}) {
    SCOPED_TRACE(before.empty() ? "the last chunk alone" : "after a chunk of data");
    scriptedServer srv([&](scriptedConn& c) {
      while (c.readRequest()) {
        c.send(chunkedHead + before + "0\r\n");
        std::this_thread::sleep_for(200ms);
        c.send("\r");
        std::this_thread::sleep_for(200ms);
        c.send("\n");
      }
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    const auto first = rig.fetch({.url = srv.url("/down")});
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(first.body, before.empty() ? "" : "ok");
    // Read to its end as framed: the connection carries the next request.
    const auto second = rig.fetch({.url = srv.url("/down")});
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
  }
}

// Framing that goes on for ever (the service stops after 64 MiB, or when the
// client closes): the client gives up after a few KiB of it and closes, so
// the service cannot write more than what the socket buffers hold.
TEST(HttpClientBounds, StopsFramingThatNeverEnds) {
  constexpr std::uint64_t endless = 64ull << 20;
  struct tc {
    const char* name;
    std::string start;
    char fill;
    const error& is;
  };
  const std::vector<tc> cases{
      {"chunk extension", chunkedHead + "1;ext=", 'e', errChunkLineTooLong},
      {"quoted chunk extension", chunkedHead + "1;q=\"", 'q', errChunkLineTooLong},
      {"chunk size digits", chunkedHead, '0', errChunkLineTooLong},
      {"trailer field", chunkedHead + "2\r\nok\r\n0\r\nX-Endless: ", 't', errTrailerTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> sent{0};
    milestone ended;
    scriptedServer srv([&](scriptedConn& conn) {
      if (!conn.readRequest()) return;
      conn.send(c.start);
      // In pieces, so the count stops soon after the client closed.
      for (std::uint64_t piece = 1 << 16; sent < endless && conn.sendFill(piece, c.fill);) sent += piece;
      ended.pass();
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    const auto got = rig.fetch({.url = srv.url("/down")});
    EXPECT_TRUE(got.err.is(c.is)) << got.err.message();
    EXPECT_FALSE(got.ended);
    ASSERT_TRUE(ended.waitFor(10s)) << "the service is still sending";
    // Loopback socket buffers hold a few MiB; a client that kept reading
    // would have taken all 64.
    EXPECT_LT(sent.load(), 32ull << 20);
    EXPECT_EQ(log->closings.load(), 1);
  }
}

// A service that answers with interim (1xx) heads for ever: the client stops
// after a few of them with its own error and closes, rather than reading on.
TEST(HttpClientBounds, StopsEndlessInterimAnswers) {
  constexpr std::uint64_t endless = 64ull << 20;
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "HTTP/1.1 100 Continue\r\n\r\n";
  std::atomic<std::uint64_t> sent{0};
  milestone ended;
  scriptedServer srv([&](scriptedConn& conn) {
    if (!conn.readRequest()) return;
    while (sent < endless && conn.send(batch)) sent += batch.size();
    ended.pass();
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  const auto got = rig.fetch({.url = srv.url("/latency")});
  EXPECT_TRUE(got.err.is(errTooManyInterim)) << got.err.message();
  EXPECT_EQ(got.head.status, 0u);
  ASSERT_TRUE(ended.waitFor(10s)) << "the service is still sending";
  EXPECT_LT(sent.load(), 32ull << 20);
  EXPECT_EQ(log->closings.load(), 1);
}

}  // namespace
}  // namespace kst::testing
