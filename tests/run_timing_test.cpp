// When runs end: a failure inside the measurement window reaches the caller
// within milliseconds, and the slowest ways a run can go (a name server that
// never answers, a service that accepts and never answers, a window that
// closes on a stalled body) end within the bounds the README states: the
// warm-up within 6 s, the measurement within 9 s, a whole run within 15 s.
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "main/config.hpp"
#include "speedtest/run.hpp"
#include "support/fake_service.hpp"
#include "support/owned_fd.hpp"
#include "support/process.hpp"
#include "support/waiting.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::after;
using testing::fakeService;
using testing::request;
using testing::scriptedConn;

// The program's bounds with its default settings.
constexpr auto warmupBound = 6s;
constexpr auto runBound = 15s;  // warm-up, then window + drain + 1 s
// Room for a loaded machine, far below any bound; scaled for sanitizer builds.
constexpr auto slack = 1500ms;

std::int64_t nanosSinceEpoch() { return clock::now().time_since_epoch().count(); }

// A failure while the window is open ends the run at once; the window's
// pending closing (seconds away) holds nothing back.
TEST(RunTiming, AFailureInsideTheWindowEndsTheRunAtOnce) {
  struct tc {
    const char* name;
    void (*fault)(scriptedConn&);
  };
  const std::vector<tc> cases{
      {"connection reset", [](scriptedConn& c) { c.reset(); }},
      {"body cut short", [](scriptedConn& c) { c.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> firstFault{0};
    fakeService svc;
    svc.on("/down", [&](const request& req, scriptedConn& conn) {
      const auto q = req.target.find("bytes=");
      const auto n = std::stoull(req.target.substr(q + 6));
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
      conn.sendFill(n / 2, '\0');
      std::int64_t none = 0;
      firstFault.compare_exchange_strong(none, nanosSinceEpoch());
      c.fault(conn);
      return after::close;
    });
    config cfg = defaultConfig();
    cfg.url = svc.url();
    cfg.connections = 2;
    cfg.warmup = 3s;  // the window stays at its default of 5 s
    const auto result = run(scope::background(), modeDown, nullptr, cfg);
    const auto returned = nanosSinceEpoch();
    EXPECT_TRUE(result.err) << "the run succeeded";
    ASSERT_NE(firstFault.load(), 0);
    EXPECT_LT(std::chrono::nanoseconds(returned - firstFault.load()), testing::scaled(500ms)) << result.err.message();
  }
}

// The program, to its end, with its default settings.
struct timedRun {
  testing::ran r;
  duration took;
};

timedRun runProgram(const std::string& url, std::function<void()> beforeExec = {}) {
  testing::launchSpec spec{.path = KST_CLIENT_BIN,
                           .argv = {KST_CLIENT_BIN, "down"},
                           .env = testing::environmentWith({"KESTRIX_SPEEDTEST_URL=" + url, "KESTRIX_SPEEDTEST_CONNECTIONS=2"}),
                           .beforeExec = std::move(beforeExec)};
  const auto began = clock::now();
  auto r = testing::run(std::move(spec), 60s);
  return {std::move(r), clock::now() - began};
}

// A UDP socket on a loopback address, port 53, that reads nothing and answers
// nothing: a name server that has gone silent.
struct silentNameServer {
  testing::ownedFd fd;
  std::string address;

  static std::optional<silentNameServer> open() {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string a = "127.53." + std::to_string(pick() % 250 + 1) + "." + std::to_string(pick() % 250 + 1);
      testing::ownedFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(53);
      ::inet_pton(AF_INET, a.c_str(), &sin.sin_addr);
      if (s.get() >= 0 && ::bind(s.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        return silentNameServer{std::move(s), a};
      }
    }
    return std::nullopt;
  }
};

// Gives the calling process a view of its own of `target`: `conf` bound over
// it in a new mount namespace whose mounts, from `root` down, no longer
// propagate. 0 when every step worked, else the step that failed: 120 no
// namespace (neither root nor an unprivileged user namespace), 121 `root` is
// not a mount point (a chroot), 122 nothing to bind over. Only system calls:
// safe in a child between fork and exec.
int privateView(const char* conf, const char* root = "/", const char* target = "/etc/resolv.conf") {
  if (::unshare(CLONE_NEWNS) != 0) return 120;
  if (::mount("none", root, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 121;
  if (::mount(conf, target, nullptr, MS_BIND, nullptr) != 0) return 122;
  return 0;
}

// The whole sequence tried in a child: 0 when a launched program can have
// its private view.
int probePrivateView(const char* conf, const char* root = "/", const char* target = "/etc/resolv.conf") {
  return testing::forkTo([&] { return privateView(conf, root, target); }).wait().code;
}

// The probe fails as the sequence would, whichever step fails.
TEST(RunTiming, ThePrivateViewProbeFailsWithAnyStep) {
  char dir[] = "/tmp/kst-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\n";
  const std::string missing = std::string(dir) + "/missing";
  // The rows fail one step of a sequence that works here.
  if (const int whole = probePrivateView(conf.c_str()); whole != 0) {
    ::unlink(conf.c_str());
    ::rmdir(dir);
    GTEST_SKIP() << "no private view here (step " << whole << " fails)";
  }
  struct tc {
    const char* name;
    const char* root;
    const char* target;
    int want;
  };
  const std::vector<tc> cases{
      {"a root that is not a mount point", dir, "/etc/resolv.conf", 121},
      {"nothing to bind over", "/", missing.c_str(), 122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probePrivateView(conf.c_str(), c.root, c.target), c.want);
  }
  ::unlink(conf.c_str());
  ::rmdir(dir);
}

// The C library's resolver asks only the name server of a private
// resolv.conf, which never answers and is asked again for 20 s. The lookup is
// part of the warm-up: the run fails when the warm-up ends, and the lookup's
// thread, still waiting, does not keep the program alive.
TEST(RunTiming, ASilentNameServerCostsTheWarmUpAndNoMore) {
  auto ns = silentNameServer::open();
  if (!ns) GTEST_SKIP() << "cannot bind a loopback port 53";
  char path[] = "/tmp/kst-resolv-XXXXXX";
  testing::ownedFd conf(::mkstemp(path));
  ASSERT_GE(conf.get(), 0);
  const std::string confPath = path;
  {
    std::ofstream out(confPath);
    out << "nameserver " << ns->address << "\noptions timeout:10 attempts:2\n";
  }
  if (const int step = probePrivateView(confPath.c_str()); step != 0) {
    ::unlink(confPath.c_str());
    GTEST_SKIP() << "no private view of /etc/resolv.conf here (step " << step << " fails)";
  }
  const auto r = runProgram("http://speedtest.silent.test:8080", [confPath] {
    // In the child only: its own view of /etc/resolv.conf.
    if (const int step = privateView(confPath.c_str())) ::_exit(step);
  });
  ::unlink(confPath.c_str());
  EXPECT_EQ(r.r.how.code, 1);
  EXPECT_EQ(r.r.err, "Speed test failed: speed test connection timed out\n");
  EXPECT_GT(r.took, warmupBound - 500ms);
  EXPECT_LT(r.took, warmupBound + testing::scaled(slack));
}

TEST(RunTiming, AServiceThatAcceptsAndNeverAnswersCostsTheWarmUp) {
  testing::scriptedServer mute([](scriptedConn& c) { c.waitClosed(); });
  const auto r = runProgram(mute.url());
  EXPECT_EQ(r.r.how.code, 1);
  EXPECT_EQ(r.r.err, "Speed test failed: speed test connection timed out\n");
  EXPECT_LT(r.took, warmupBound + testing::scaled(slack));
}

// Every download stalls after its first bytes: the window opens with them and
// its closing cuts the stalled bodies; the run reports what came before.
TEST(RunTiming, AWindowClosingOnStalledBodiesEndsTheRun) {
  fakeService svc;
  svc.on("/down", [](const request& req, scriptedConn& c) {
    const auto n = std::stoull(req.target.substr(req.target.find("bytes=") + 6));
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    c.sendFill(std::min<std::uint64_t>(n / 2, 16384), '\0');
    c.waitClosed();
    return after::close;
  });
  const auto r = runProgram(svc.url());
  EXPECT_EQ(r.r.how.code, 0) << r.r.err;
  EXPECT_LT(r.took, runBound + testing::scaled(slack));
  // The warm-up of a download is two probes; the window is 5 s.
  EXPECT_LT(r.took, 5s + testing::scaled(slack));
}

}  // namespace
}  // namespace kst
