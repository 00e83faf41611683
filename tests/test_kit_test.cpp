// The test kit's own promises, so that a test failing through it points at
// the code under test: the environment comes back, a launched program's
// streams and end are seen whole and bounded, and the loopback endpoints
// connect, refuse and stall as they say.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* var = "KST_TEST_KIT_VARIABLE";

std::optional<std::string> current() {
  const char* v = std::getenv(var);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(EnvGuard, PutsBackWhatWasThere) {
  const std::optional<std::string> states[] = {std::nullopt, "", "before"};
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

ran shell(const std::string& script, std::chrono::milliseconds bound = 30s, std::vector<std::string> env = {}) {
  return run({.path = "/bin/sh", .argv = {"sh", "-c", script}, .env = environmentWith(env)}, bound);
}

TEST(Run, SeesBothStreamsAndHowTheProgramEnded) {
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
  const ran got = shell("printf '%s|%s|%s' \"${KESTRIX_SPEEDTEST_URL-unset}\" \"$" + std::string(var) + "\" \"$SET\"",
                        30s, {"SET=given", std::string(var) + "=replaced"});
  EXPECT_EQ(got.out, "unset|replaced|given");
}

TEST(Run, KillsAProgramStillRunningAtTheBound) {
  const auto start = std::chrono::steady_clock::now();
  const ran got = shell("printf started; exec sleep 30", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(got.timedOut);
  EXPECT_EQ(got.how.signal, SIGKILL);
  EXPECT_EQ(got.out, "started");
}

// A non-blocking connect to `port` on loopback, and what it came to within
// `bound`: 0 when connected, the error, or EINPROGRESS when still waiting.
int connectWithin(std::uint16_t port, std::chrono::milliseconds bound) {
  const ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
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

  const refusedPort refused;
  EXPECT_EQ(connectWithin(refused.port(), 5s), ECONNREFUSED);
  EXPECT_EQ(refused.url(), "http://127.0.0.1:" + std::to_string(refused.port()));

  const blackhole hole;
  EXPECT_EQ(connectWithin(hole.port(), 300ms), EINPROGRESS);
}

}  // namespace
}  // namespace kst::testing
