// The one way tests and benchmarks start a program: pipes that close
// themselves, the environment a launched program gets, a child that is killed
// and reaped when a test leaves it behind, and a run to the end with both
// output streams captured and a bound on the time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/owned_fd.hpp"

namespace kst::testing {

struct pipeEnds {
  ownedFd read;
  ownedFd write;
};

// Both ends close on exec: a launched program holds only the ends it was
// given, or a reader would never see the end of the stream.
pipeEnds makePipe();

// Reads `fd` to the end of the stream.
std::string readAll(int fd);
// The same, giving up after `bound`: none when the stream has not ended.
std::optional<std::string> readAll(int fd, std::chrono::milliseconds bound);

// What can be read from `fd` right now, without waiting for more.
std::string readAvailable(int fd);

// One line from `fd`, without its newline, read byte by byte so nothing after
// it is consumed. None at the end of the stream, or when no whole line came
// within `bound`.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds bound);

// This process's environment for a launched program: without the program's
// own KESTRIX_SPEEDTEST_* variables and the variables named in `drop`, and
// with the NAME=value entries of `set` in place of ours.
std::vector<std::string> environmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});

// How a child ended.
struct exitStatus {
  int code = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
};

class childProcess {
 public:
  childProcess() = default;
  explicit childProcess(pid_t pid) : pid_(pid) {}
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  // A child still unreaped is killed and reaped.
  ~childProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int sig) const;
  exitStatus wait();
  // None when the child is still running after `bound`.
  std::optional<exitStatus> waitFor(std::chrono::milliseconds bound);
  // Gives up ownership: for a process that hands its child over to another.
  pid_t release();

 private:
  pid_t pid_ = -1;
};

struct launchSpec {
  std::string path;
  std::vector<std::string> argv;  // the program name first; may be empty
  std::vector<std::string> env;   // the whole environment, NAME=value
  int stdoutFd = -1;              // -1 keeps ours
  int stderrFd = -1;
  std::function<void()> beforeExec{};  // runs in the child, after the redirections
};

// Forks and executes `spec`; a child that cannot execute exits with 127.
childProcess launch(const launchSpec& spec);

// Forks a child that runs `body` and exits with its value (125 when it
// throws): for test code that must not change this process, such as a
// parent-death request or a new namespace. This process has threads, so the
// body keeps to what is safe after fork until it executes or exits.
childProcess forkTo(const std::function<int()>& body);

// How a program run to its end ended, and what it wrote.
struct ran {
  exitStatus how;
  std::string out;         // standard output, when captured
  std::string err;         // standard error, when captured
  bool timedOut = false;   // killed at the bound; out and err hold what came before
};

// Launches `spec` and waits for its end. A stream that `spec` leaves as ours
// (-1) is captured on a pipe instead and read to its end, both at once so
// neither can fill. A program that has not ended within `bound` is killed.
ran run(launchSpec spec, std::chrono::milliseconds bound);

}  // namespace kst::testing
