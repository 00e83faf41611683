// The test kit's own promises, so that a test failing through it points at
// the code under test: the environment comes back, a launched program's
// streams and end are seen whole and bounded, the loopback endpoints
// connect, refuse and stall as they say, and the service client frames what
// it reads as a server meant it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/service_client.hpp"
#include "support/waiting.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* var = "KST_TEST_KIT_VARIABLE";

// Keeps an unset variable (nullopt) apart from one set to the empty string, which the guard has to
// restore differently.
std::optional<std::string> current() {
  const char* v = std::getenv(var);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvGuard, PutsBackWhatWasThere) {
  const std::optional<std::string> states[] = {std::nullopt, "", "before"};
  // Three states before and three during give nine pairs, among them those where the inner guard
  // changes nothing.
  for (const auto& before : states) {
    for (const auto& during : states) {
      SCOPED_TRACE(before.value_or("(unset)") + " -> " + during.value_or("(unset)"));
      envGuard outer{{var, before}};
      {
        envGuard inner{{var, during}};
        EXPECT_EQ(current(), during);
        inner.set(var, "again");  // a second change still restores the first value
        EXPECT_EQ(current(), "again");
      }
      EXPECT_EQ(current(), before);
    }
  }
}

// Runs `script` through /bin/sh; `env` holds NAME=value entries handed to environmentWith. The
// default bound is there to end a hung test, not to measure anything.
ran shell(const std::string& script, std::chrono::milliseconds bound = 30s, std::vector<std::string> env = {}) {
  return run({.path = "/bin/sh", .argv = {"sh", "-c", script}, .env = environmentWith(env)}, bound);
}

TEST(Run, SeesBothStreamsAndHowTheProgramEnded) {
  // How a program ended takes two fields: a normal exit has its status in `code` and 0 in
  // `signal`, a death by signal has -1 and the signal's number.
  struct row {
    const char* name;
    std::string script;
    int code;
    int signal;
    std::string out;
    std::string err;
  };
  // More than a pipe holds on each stream: a reader that drained one stream
  // before the other would wait forever.
  const std::string big(200'000, 'x');
  // In the second row $$ is the shell's own process id, so the shell ends itself after its output
  // is written.
  const row rows[] = {
      {"exit status", "printf out; printf err >&2; exit 3", 3, 0, "out", "err"},
      {"ended by a signal", "printf before; kill -TERM $$", -1, SIGTERM, "before", ""},
      {"both streams full at once", "head -c 200000 /dev/zero | tr '\\0' x >&2; head -c 200000 /dev/zero | tr '\\0' x",
       0, 0, big, big},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ran got = shell(r.script);
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.how.code, r.code);
    EXPECT_EQ(got.how.signal, r.signal);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
  }
}

TEST(Run, GivesTheProgramOnlyTheEnvironmentAskedFor) {
  const envGuard env{{"KESTRIX_SPEEDTEST_URL", "http://127.0.0.1:1"}, {var, "ours"}};
  // ${NAME-unset} prints "unset" when the variable is missing but nothing when it is empty, so the
  // first field shows that our own URL did not reach the child. The second shows that an entry
  // asked for wins over the value set in this process.
  const ran got = shell("printf '%s|%s|%s' \"${KESTRIX_SPEEDTEST_URL-unset}\" \"$" + std::string(var) + "\" \"$SET\"",
                        30s, {"SET=given", std::string(var) + "=replaced"});
  EXPECT_EQ(got.out, "unset|replaced|given");
}

TEST(Run, KillsAProgramStillRunningAtTheBound) {
  const auto start = std::chrono::steady_clock::now();
  // With exec, sleep takes over the shell's process, so the kill hits the very process that holds
  // the output pipes. A sleep forked by the shell could outlive it and keep them open. The 10 s
  // limit below is far enough under the 30 s sleep to tell a kill from a natural end.
  const ran got = shell("printf started; exec sleep 30", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(got.timedOut);
  EXPECT_EQ(got.how.signal, SIGKILL);
  EXPECT_EQ(got.out, "started");
}

// A non-blocking connect to `port` on loopback, and what it came to within
// `bound`: 0 when connected, the error, or EINPROGRESS when still waiting.
// `meanwhile` runs while the connect is under way.
int connectWithin(std::uint16_t port, std::chrono::milliseconds bound, const std::function<void()>& meanwhile = {}) {
  const ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A connect that succeeds or fails at once returns here without running `meanwhile`.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (meanwhile) meanwhile();
  // A socket turns writable when its connect ends, whether well or badly, so poll only tells that
  // it is over; SO_ERROR then says how, with 0 for success.
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) == 0) return EINPROGRESS;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

TEST(Loopback, AddressesTheKitAccepts) {
  const struct {
    const char* text;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true},
      {"0.0.0.0", false},   {"126.0.0.1", false},  {"128.0.0.1", false}, {"10.0.0.1", false},
      {"::", false},        {"fe80::1", false},    {"::ffff:127.0.0.1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    sockaddr_storage addr{};
    const bool v6 = std::string_view(r.text).find(':') != std::string_view::npos;
    addr.ss_family = v6 ? AF_INET6 : AF_INET;
    // inet_pton writes just the bare address, which sits at a different offset in each family's
    // structure.
    void* field = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
    ASSERT_EQ(::inet_pton(addr.ss_family, r.text, field), 1);
    EXPECT_EQ(isLoopback(addr), r.loopback);
  }
}

TEST(Loopback, PairConnectsRefusedPortRefusesBlackholeStalls) {
  const auto pair = loopbackPair();
  ASSERT_EQ(::write(pair.client.get(), "ping", 4), 4);
  char buf[4] = {};
  ASSERT_EQ(::read(pair.server.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Nothing has been shut down yet, so there is no end to acknowledge, even though the data has
  // arrived.
  EXPECT_FALSE(endAcknowledged(pair.client.get()));
  ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
  // The peer's acknowledgement of the end arrives in its own time after shutdown returns, hence a
  // poll and not a single look.
  EXPECT_TRUE(pollUntil([&] { return endAcknowledged(pair.client.get()); }, 5s));

  const refusedPort refused;
  EXPECT_EQ(connectWithin(refused.port(), 5s), ECONNREFUSED);
  EXPECT_EQ(refused.url(), "http://127.0.0.1:" + std::to_string(refused.port()));

  const blackhole hole;
  EXPECT_EQ(hole.waiting(), 0u);  // the sockets that fill its queue do not count
  // The count is taken while the connect is pending, since its socket is closed by the time
  // connectWithin returns. Were the connect to succeed at once, the inner check would be skipped,
  // but the result would be 0 and the test would still fail.
  EXPECT_EQ(connectWithin(hole.port(), 300ms, [&] { EXPECT_EQ(hole.waiting(), 1u); }), EINPROGRESS);
  EXPECT_EQ(hole.waiting(), 0u);  // that connect's socket is closed
}

TEST(Waiting, AMilestoneWakesItsWaiterAndAPollEndsAtItsBound) {
  milestone m;
  // Nobody has passed it yet, so this wait runs to its bound.
  EXPECT_FALSE(m.waitFor(10ms));
  std::thread passer([&] { m.pass(); });
  // It does not matter whether pass() runs before or after this wait begins: the milestone stays
  // passed, so an early pass is not lost.
  EXPECT_TRUE(m.waitFor(10s));
  passer.join();
  EXPECT_TRUE(m.passed());

  int asked = 0;
  const auto began = std::chrono::steady_clock::now();
  // The count goes up from 1 and is not below zero, so this condition does not hold and the poll
  // has to give up by itself. `asked` then shows that it was asked repeatedly, not just once
  // before a long sleep.
  EXPECT_FALSE(pollUntil([&] { return ++asked < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
  EXPECT_GT(asked, 1);
  // pollUntil asks before it looks at the clock, so a bound of zero still gets one answer.
  EXPECT_TRUE(pollUntil([&] { return ++asked > 0; }, 0ms));  // asked at least once
  EXPECT_EQ(scaled(10ms), buildSlowdown * 10ms);
}

// The address a connected socket's peer has, as text.
std::string peerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {};
  // "?" matches no address, so a failure here shows up as a failed comparison in the test.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "?";
  const void* ip = addr.ss_family == AF_INET6
                       ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  return ::inet_ntop(addr.ss_family, ip, text, sizeof text) ? text : "?";
}

TEST(ServiceClient, ComesFromItsSourceAndFramesHeadAnswersBodiesAndTheClose) {
  // Set by the server's script and read by the test, whose get() waits until the connection is
  // accepted. A promise takes one value, so the script can serve one connection only.
  std::promise<std::string> peer;
  // The answer to the HEAD announces five bytes it does not carry: a client
  // that waited for them would take the next answer's head as its body.
  const std::string headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // Each readHead waits for the client's next request, which keeps the two answers in step with
  // the HEAD and the GET. "tail" goes out in the same send as the second answer, so the client may
  // already hold it when it finishes "hello" and must keep it for the next read.
  scriptedServer server([&](scriptedConn& conn) {
    peer.set_value(peerOf(conn.fd()));
    if (!conn.readHead()) return;
    conn.send(headAnswer);
    if (!conn.readHead()) return;
    conn.send(response("200 OK", "hello") + "tail");
    conn.close();
  });
  serviceClient c("127.0.0.1", server.port(), std::nullopt, "127.0.0.9");
  ASSERT_TRUE(c.connected()) << c.failure();
  EXPECT_EQ(peer.get_future().get(), "127.0.0.9");

  ASSERT_TRUE(c.send(headRequest("/x")));
  const auto head = c.readAnswerToHead(5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->field("content-length"), "5");
  EXPECT_EQ(head->body, "");
  // `head` is the raw text up to and including the blank line, not a rebuilt version of the
  // fields.
  EXPECT_EQ(head->head, headAnswer);

  ASSERT_TRUE(c.send(getRequest("/x")));
  const auto get = c.read(5s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");
  EXPECT_TRUE(get->head.starts_with("HTTP/1.1 200 OK\r\n")) << get->head;
  EXPECT_TRUE(get->head.ends_with("\r\n\r\n")) << get->head;

  // Picks up what followed the framed body: the four bytes beyond "hello", then the close.
  const received rest = c.readUntilClose(5s);
  EXPECT_EQ(rest.bytes, "tail");
  EXPECT_TRUE(rest.closed);
}

TEST(ServiceClient, RefusesOtherAddressesAndKeepsItsBounds) {
  // Accepts and sends nothing, so each wait below has to end by its own bound. It also gives the
  // refused clients a live port, which leaves the address as the reason they fail.
  scriptedServer silent([](scriptedConn& conn) { conn.waitClosed(); });
  // One reason per row: a host outside loopback, a source outside loopback, a source of the other
  // address family, and a source that is no address at all.
  const struct {
    const char* host;
    const char* source;
  } refused[] = {
      {"10.0.0.1", ""}, {"127.0.0.1", "10.0.0.1"}, {"127.0.0.1", "::1"}, {"127.0.0.1", "nonsense"}};
  for (const auto& r : refused) {
    const serviceClient c(r.host, silent.port(), std::nullopt, r.source);
    EXPECT_FALSE(c.connected()) << r.host << " from " << r.source;
    EXPECT_EQ(c.failure(), "address") << r.host << " from " << r.source;
  }

  serviceClient c("127.0.0.1", silent.port(), std::nullopt, "127.0.0.10");
  ASSERT_TRUE(c.connected()) << c.failure();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.read(200ms));
  EXPECT_FALSE(c.closedByServer(200ms));
  // An empty result with `closed` false tells a server that is merely silent from one that has
  // gone.
  const received nothing = c.readUntilClose(200ms);
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_FALSE(nothing.closed);
  // Three waits of 200 ms, well under the client's own 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// `headAnswers` says how many of the first replies answer a HEAD and so end at their blank line.
// With "ok + ok" and 1, the first reply stops before its two body bytes; "ok" cannot start a
// response, so everything from there is left in `rest`. A body one byte short leaves its whole
// response behind, head included, while a 200 without a length takes all that remains.
TEST(SplitReplies, TakesWholeResponsesAndLeavesTheRest) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string empty = "HTTP/1.1 204 No Content\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::size_t headAnswers;
    std::vector<int> statuses;
    std::string rest;
  } rows[] = {
      {"back to back", ok + empty + ok, 0, {200, 204, 200}, ""},
      {"a HEAD answer has no body", ok + ok, 1, {200}, "okHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"a cut body stays behind", empty + ok.substr(0, ok.size() - 1), 0, {204}, ok.substr(0, ok.size() - 1)},
      {"not a response", "HTTP/1.1 20x OK\r\n\r\n", 0, {}, "HTTP/1.1 20x OK\r\n\r\n"},
      {"a body to the end", empty + "HTTP/1.1 200 OK\r\n\r\nall of it", 0, {204, 200}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string rest;
    std::vector<int> statuses;
    // splitReplies fills `rest` before the loop body first runs, so it can be compared afterwards
    // even when no reply was found.
    for (const auto& reply : splitReplies(r.bytes, r.headAnswers, rest)) statuses.push_back(reply.status);
    EXPECT_EQ(statuses, r.statuses);
    EXPECT_EQ(rest, r.rest);
  }
}

}  // namespace
}  // namespace kst::testing
