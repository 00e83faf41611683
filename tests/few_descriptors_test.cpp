// The program under a descriptor limit too low for its connections, from one
// that cannot even start its event loops to one that runs out while dialling:
// every run ends with exit status 1 and one failure line, never by a signal.
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;

// The sanitizers' own run-time opens files of its own as the program starts
// (UBSan's type checks read the memory map) and fails before any of our code
// under such limits: the test means something only in a build without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

TEST(FewDescriptors, EveryLimitGivesAFailureLine) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
  testing::fakeService svc;
  const auto env = testing::environmentWith({"KESTRIX_SPEEDTEST_PARENT_PID=" + std::to_string(::getpid()),
                                             "KESTRIX_SPEEDTEST_CONNECTIONS=16", "KESTRIX_SPEEDTEST_URL=" + svc.url()});
  // The three standard streams take 0-2; 24 descriptors are still too few
  // for 16 connections, the event loops and the program's own files.
  for (rlim_t limit = 4; limit <= 24; ++limit) {
    for (const char* form : {"--json", ""}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (*form ? ", json" : ", plain"));
      std::vector<std::string> argv{KST_CLIENT_BIN, "down"};
      if (*form) argv.emplace_back(form);
      const testing::ran r = testing::run(
          {.path = KST_CLIENT_BIN,
           .argv = argv,
           .env = env,
           .beforeExec = [limit] {
             // Only the three standard streams stay open, whatever this
             // process inherited, so the limit means the same in every run.
             for (int fd = 3; fd < 1024; ++fd) ::close(fd);
             const rlimit rl{limit, limit};
             ::setrlimit(RLIMIT_NOFILE, &rl);
           }},
          60s);
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.how.signal, 0) << r.err;
      EXPECT_EQ(r.how.code, 1) << r.err;
      EXPECT_EQ(r.err.rfind("Speed test failed: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      if (*form) {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

}  // namespace
}  // namespace kst
