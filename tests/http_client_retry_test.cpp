// A service (or a proxy before it) that closes a connection after a response
// without saying so: the client's check before reuse can pass just before the
// close arrives. A request that then fails before any byte of its response
// arrived goes out once more on a new connection, unless it is an upload some
// of which was written.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "support/client_rig.hpp"
#include "support/scripted_server.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string answerTo(const request& r) {
  if (r.method == "POST") return response("200 OK", R"({"acceptedBytes":)" + std::to_string(r.bodyBytes) + "}");
  if (r.target == "/latency") return "HTTP/1.1 204 No Content\r\n\r\n";
  return response("200 OK", "0123456789");
}

// Every connection answers one request, then takes the next one and closes
// (or resets) without answering: the check before reuse always passes, and
// the reused connection always fails on its response's first byte.
TEST(HttpClientRetry, SendsAgainOnANewConnectionWhatAClosedReusedOneLost) {
  struct tc {
    const char* name;
    bool reset;
    call second;
  };
  const std::vector<tc> cases{
      {"probe, closed", false, {.url = "/latency"}},
      {"probe, reset", true, {.url = "/latency"}},
      {"download, closed", false, {.url = "/down?bytes=10"}},
      {"download, reset", true, {.url = "/down?bytes=10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv([&](scriptedConn& conn) {
      auto r = conn.readRequest();
      if (!r) return;
      conn.send(answerTo(*r));
      if (!conn.readRequest()) return;
      if (c.reset) conn.reset();
      else conn.close();
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    const auto first = rig.fetch({.url = srv.url("/latency")});
    ASSERT_FALSE(first.err) << first.err.message();
    call second = c.second;
    second.url = srv.url(second.url);
    const auto got = rig.fetch(second);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_TRUE(got.ended);
    // The retried request went out on a new connection.
    EXPECT_FALSE(got.head.reused);
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(srv.accepted(), 2);
    EXPECT_EQ(log->dials.load(), 2);
  }
}

// Once only, and never for a request on a new connection or an upload that
// was written: their failure is the exchange's.
TEST(HttpClientRetry, DoesNotSendAgainWhatMayHaveBeenActedOn) {
  {
    SCOPED_TRACE("an upload written whole on a reused connection");
    scriptedServer srv([&](scriptedConn& conn) {
      auto r = conn.readRequest();
      if (!r) return;
      conn.send(answerTo(*r));
      if (conn.readRequest()) conn.close();
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    ASSERT_FALSE(rig.fetch({.url = srv.url("/latency")}).err);
    const auto got = rig.fetch({.method = "POST", .url = srv.url("/upload"), .upload = 100000});
    EXPECT_TRUE(contains(got.err.message(), "read response header: end of stream")) << got.err.message();
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
    EXPECT_EQ(srv.accepted(), 1);
  }
  {
    SCOPED_TRACE("a new connection, twice in a row");
    std::atomic<int> served{0};
    scriptedServer srv([&](scriptedConn& conn) {
      if (++served == 1) {
        if (auto r = conn.readRequest()) conn.send(answerTo(*r));
      }
      // Every later connection: the request is taken, nothing answered.
      while (conn.readRequest()) conn.close();
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    ASSERT_FALSE(rig.fetch({.url = srv.url("/latency")}).err);
    // The reused connection is closed, so is the new one: one retry, no more.
    const auto got = rig.fetch({.url = srv.url("/latency")});
    EXPECT_TRUE(contains(got.err.message(), "read response header: end of stream")) << got.err.message();
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(srv.accepted(), 2);
  }
  {
    SCOPED_TRACE("a write that fails on a new connection");
    // The first connection is reset once the request's first bytes arrive:
    // the dial is over, and a head larger than both socket buffers cannot all
    // go out before the reset does, so the write fails. A later connection
    // would answer.
    scriptedServer srv([&](scriptedConn& conn) {
      if (conn.index() == 0) {
        conn.read(1);
        return conn.reset();
      }
      while (auto r = conn.readRequest()) conn.send(answerTo(*r));
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    const auto got = rig.fetch({.url = srv.url("/latency"), .headers = {{"X-Filler", std::string(32 << 20, 'f')}}});
    EXPECT_TRUE(contains(got.err.message(), "write request: ")) << got.err.message();
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false}));
    EXPECT_EQ(log->dials.load(), 1);
    EXPECT_EQ(srv.accepted(), 1);
  }
  {
    SCOPED_TRACE("a response begun, then cut");
    scriptedServer srv([&](scriptedConn& conn) {
      auto r = conn.readRequest();
      if (!r) return;
      conn.send(answerTo(*r));
      if (conn.readRequest()) {
        conn.send("HTTP/1.1 2");
        conn.close();
      }
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    ASSERT_FALSE(rig.fetch({.url = srv.url("/latency")}).err);
    const auto got = rig.fetch({.url = srv.url("/latency")});
    EXPECT_TRUE(contains(got.err.message(), "read response header: partial message")) << got.err.message();
    EXPECT_EQ(srv.accepted(), 1);
  }
}

// The close races the check before reuse: it arrives before, during or after
// the next request's write. Whichever way it falls, no request fails, uploads
// included: once the client has seen the peer close after an answer, it
// offers no connection to that route a second request.
TEST(HttpClientRetry, AServiceThatClosesAfterEveryResponseFailsNoRequest) {
  scriptedServer srv([&](scriptedConn& conn) {
    if (auto r = conn.readRequest()) conn.send(answerTo(*r));
    conn.close();
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  for (int i = 0; i < 200; ++i) {
    call c{.url = srv.url(i % 2 == 0 ? "/latency" : "/down?bytes=10")};
    if (i % 3 == 2) c = {.method = "POST", .url = srv.url("/upload"), .upload = 300000};
    const auto got = rig.fetch(c);
    ASSERT_FALSE(got.err) << "request " << i << ": " << got.err.message();
    EXPECT_FALSE(got.head.reused);
  }
  // Only the second request was offered the first one's connection.
  const auto obtained = log->obtained();
  EXPECT_LE(std::count(obtained.begin(), obtained.end(), true), 1);
}

// A service that keeps its connections keeps the client on one.
TEST(HttpClientRetry, AWellBehavedServiceKeepsItsConnection) {
  scriptedServer srv([&](scriptedConn& conn) {
    while (auto r = conn.readRequest()) conn.send(answerTo(*r));
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  ASSERT_FALSE(rig.fetch({.url = srv.url("/latency")}).err);
  ASSERT_FALSE(rig.fetch({.url = srv.url("/down?bytes=10")}).err);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rig.fetch({.method = "POST", .url = srv.url("/upload"), .upload = 1000}).err);
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true, true, true, true}));
}

}  // namespace
}  // namespace kst::testing
