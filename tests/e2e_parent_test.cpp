// The program does not outlive its parent: a process between this test and
// the program ends while a run is under way, and the program must end with
// it, by SIGTERM, whatever that parent had done to SIGTERM, and print nothing
// more.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/service_process.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::childProcess;
using testing::environmentWith;
using testing::makePipe;
using testing::serviceProcess;

// Orphans of our children come to this process instead of process 1, so the
// test can reap the program once its parent has gone and see how it ended.
class subreaper {
 public:
  subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
      throw std::runtime_error(std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno));
    }
  }
  ~subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  subreaper(const subreaper&) = delete;
  subreaper& operator=(const subreaper&) = delete;
};

enum class sigterm { byDefault, ignored, blocked };

struct parentCase {
  std::string name;
  sigterm parentHas;  // what the parent leaves the program, which exec keeps
  bool named;         // the parent names itself in KESTRIX_SPEEDTEST_PARENT_PID
};

void PrintTo(const parentCase& c, std::ostream* os) { *os << c.name; }

class ParentEnds : public ::testing::TestWithParam<parentCase> {};

TEST_P(ParentEnds, ProgramEndsBySigtermAndPrintsNothingMore) {
  const parentCase& c = GetParam();
  const subreaper reaper;
  const serviceProcess service(KST_SERVER_BIN);

  auto out = makePipe();
  auto err = makePipe();
  auto report = makePipe();   // the parent tells us the program's pid
  auto control = makePipe();  // the parent ends when we close this

  testing::launchSpec client{
      .path = KST_CLIENT_BIN,
      .argv = {KST_CLIENT_BIN, "down"},
      .env = environmentWith({"KESTRIX_SPEEDTEST_URL=http://127.0.0.1:" + std::to_string(service.port()),
                              "KESTRIX_SPEEDTEST_CONNECTIONS=2"}),
      .stdoutFd = out.write.get(),
      .stderrFd = err.write.get(),
  };

  // The program's parent: this process is single-threaded, so it may go on as
  // an ordinary program until it ends.
  childProcess parent = testing::forkTo([&] {
    if (c.parentHas == sigterm::ignored) ::signal(SIGTERM, SIG_IGN);
    if (c.parentHas == sigterm::blocked) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
    }
    if (c.named) client.env.push_back("KESTRIX_SPEEDTEST_PARENT_PID=" + std::to_string(::getpid()));
    const pid_t pid = testing::launch(client).release();
    if (::write(report.write.get(), &pid, sizeof pid) != sizeof pid) return 2;
    control.write.reset();
    char byte;
    while (::read(control.read.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  });
  out.write.reset();
  err.write.reset();
  report.write.reset();
  control.read.reset();

  pid_t programPid = -1;
  ASSERT_EQ(::read(report.read.get(), &programPid, sizeof programPid), static_cast<ssize_t>(sizeof programPid));

  // Two readings mean the measurement is under way, seconds before the run's
  // end. The parent ends right after one, with the next 250 ms away, so any
  // line after its end was written after it.
  for (int i = 0; i < 2; ++i) {
    const auto reading = testing::readLine(out.read.get(), 60s);
    ASSERT_TRUE(reading) << "no live reading from the program";
  }
  control.write.reset();
  const auto parentEnd = parent.wait();
  ASSERT_EQ(parentEnd.code, 0);
  // What was written before the parent ended is allowed.
  (void)testing::readAvailable(out.read.get());

  // The program is our child now. A run has seconds left; one that is still
  // going after this bound was not ended with its parent.
  childProcess program(programPid);
  const auto ended = program.waitFor(3s);
  ASSERT_TRUE(ended) << "the program was still running 3 s after its parent ended; it printed since:\n"
                     << testing::readAvailable(out.read.get());
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_EQ(ended->code, -1);
  EXPECT_EQ(testing::readAll(out.read.get()), "") << "printed after its parent ended";
  EXPECT_EQ(testing::readAll(err.read.get()), "");
}

INSTANTIATE_TEST_SUITE_P(DuringADownload, ParentEnds,
                         ::testing::Values(parentCase{"SigtermByDefault", sigterm::byDefault, false},
                                           parentCase{"NamedInTheEnvironment", sigterm::byDefault, true},
                                           parentCase{"SigtermIgnored", sigterm::ignored, false},
                                           parentCase{"SigtermBlocked", sigterm::blocked, false}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace kst
