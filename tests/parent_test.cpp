// The parent process watch, run in forked children so that the parent-death
// request and the process tree stay out of the test process.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/process_settings.hpp"
#include "parent_linux/parent.hpp"
#include "support/process.hpp"

namespace kst {
namespace {

// Exit codes of the children below.
constexpr int saidFalse = 0;
constexpr int saidTrue = 1;
constexpr int cannotTest = 77;

// How a child ended as one number: its exit status, or 1000 + the signal
// that ended it.
int outcome(testing::childProcess child) {
  const testing::exitStatus s = child.wait();
  return s.signal != 0 ? 1000 + s.signal : s.code;
}

// Runs `body` in a child process and gives its outcome.
int inChild(const std::function<int()>& body) { return outcome(testing::forkTo(body)); }

// As the entry point asks: the expected parent read from the environment.
int answer() { return parentAlive(expectedParentFromEnv()) ? saidTrue : saidFalse; }

int answerWith(const std::optional<std::string>& named) {
  if (named) {
    ::setenv("KESTRIX_SPEEDTEST_PARENT_PID", named->c_str(), 1);
  } else {
    ::unsetenv("KESTRIX_SPEEDTEST_PARENT_PID");
  }
  return answer();
}

TEST(ParentAlive, ExpectedParentFromTheVariable) {
  // The children's parent is this process.
  const std::int64_t self = ::getpid();
  const std::string pid = std::to_string(self);
  struct row {
    std::optional<std::string> named;
    bool alive;
  };
  const row rows[] = {
      {std::nullopt, true},
      {"", true},
      {pid, true},
      {"+" + pid, true},
      {"00" + pid, true},
      // Not integers: ignored, so the parent seen on entry is expected.
      {"abc", true},
      {" 1", true},
      {"1 ", true},
      {"1.0", true},
      {"0x1", true},
      {"1_0", true},
      {"-", true},
      {"99999999999999999999", true},
      // Integers naming another process.
      {"1", false},
      {"0", false},
      {"-" + pid, false},
      {std::to_string(self + 1), false},
      {std::to_string(self + (std::int64_t{1} << 32)), false},  // must not wrap onto our id
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.named ? "\"" + *r.named + "\"" : "unset");
    EXPECT_EQ(inChild([&] { return answerWith(r.named); }), r.alive ? saidTrue : saidFalse);
  }
}

// A process whose parent is process 1 answers false, even when it names 1.
// A new PID namespace makes the parent known to be 1 there; without the
// right to make one the test cannot tell who adopts an orphan.
TEST(ParentAlive, ParentIsProcessOne) {
  const int code = inChild([] {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWPID) != 0) return cannotTest;
    // The next child is process 1 of the new namespace; its child's parent is 1.
    const int init = inChild([] {
      const int unset = inChild([] { return answerWith(std::nullopt); });
      const int namedOne = inChild([] { return answerWith("1"); });
      return unset * 10 + namedOne;
    });
    return init;
  });
  if (code == cannotTest) GTEST_SKIP() << "no PID namespace available";
  EXPECT_EQ(code, saidFalse * 10 + saidFalse);
}

// When the parent ends after a true answer, SIGTERM ends the process, even if
// the parent had SIGTERM ignored (which fork and exec both pass on).
TEST(ParentAlive, ParentEndingTerminatesChild) {
  for (const auto disposition : {SIG_DFL, SIG_IGN}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "SIGTERM ignored" : "SIGTERM default");
    const int code = inChild([disposition] {
      // Orphans of the middle process come back here, so we can see how they end.
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return cannotTest;
      int ready[2];
      if (::pipe(ready) != 0) return cannotTest;
      testing::childProcess middle = testing::forkTo([&] {
        ::signal(SIGTERM, disposition);
        // Left running when the middle ends, for this process to reap.
        testing::forkTo([&] {
          const char said = answer() == saidTrue ? 'y' : 'n';
          if (::write(ready[1], &said, 1) != 1) return cannotTest;
          ::alarm(30);  // guards against a hang if no SIGTERM ever comes
          for (;;) ::pause();
        }).release();
        char said = 0;
        if (::read(ready[0], &said, 1) != 1) return cannotTest;
        return said == 'y' ? 0 : 2;
      });
      if (outcome(std::move(middle)) != 0) return 2;
      // The watched process is our only child left.
      int ws = 0;
      while (::waitpid(-1, &ws, 0) < 0 && errno == EINTR) {
      }
      return WIFSIGNALED(ws) ? WTERMSIG(ws) : 100 + WEXITSTATUS(ws);
    });
    EXPECT_EQ(code, SIGTERM);
  }
}

}  // namespace
}  // namespace kst
