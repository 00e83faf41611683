/*
 * Starts child processes with fork, reads what they write and collects how they end. run joins the
 * parts: it makes the pipes, calls launch, drops its own copies of the write ends, drains the
 * pipes with readUntilEnd and reaps through childProcess. A childProcess owns its pid until wait
 * or waitFor reaps the child or release gives it away. The bounded calls fix a steady-clock
 * deadline on entry, so successive partial reads all count against one bound.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kst::testing {

pipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  return {ownedFd(fds[0]), ownedFd(fds[1])};
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text just as the end of the stream does.
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Whether `fd` has something to read (or its end) within `ms`.
bool readable(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::string readAvailable(int fd) {
  std::string text;
  char buf[4096];
  // The end of the stream also counts as readable; read then returns 0 and the loop stops.
  while (readable(fd, 0)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> readAll(int fd, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  std::string text;
  char buf[4096];
  for (;;) {
    // Rounded up, so a remaining 0.4 ms polls for 1 ms instead of counting as expired. When time
    // runs out, the text read so far is dropped.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readLine(int fd, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) return std::nullopt;
    char ch = 0;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    // A last line that lacks its newline is discarded, not returned.
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

std::vector<std::string> environmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
  // "PATH=/bin" gives "PATH"; an entry without '=' is taken whole.
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // A name given twice would be read from its first entry, ours.
  const auto replaced = [&](std::string_view name) {
    for (const auto& d : drop) {
      if (name == d) return true;
    }
    for (const auto& s : set) {
      if (name == nameOf(s)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    if (!name.starts_with("KESTRIX_SPEEDTEST_") && !replaced(name)) env.emplace_back(*e);
  }
  // Added unfiltered, so a name in both `set` and `drop` keeps the value from `set`, and a
  // KESTRIX_SPEEDTEST_ variable can be passed on purpose.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

namespace {

// Exit status 3 gives code 3 and signal 0; a child ended by SIGKILL gives code -1 and signal 9.
exitStatus decode(int ws) {
  exitStatus s;
  if (WIFEXITED(ws)) s.code = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) s.signal = WTERMSIG(ws);
  return s;
}

}  // namespace

childProcess::childProcess(childProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// The child held here before moves into `other` and is killed when that object is destroyed, not
// at the assignment.
childProcess& childProcess::operator=(childProcess&& other) noexcept {
  std::swap(pid_, other.pid_);
  return *this;
}

childProcess::~childProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void childProcess::signal(int sig) const {
  // The guard matters: kill with pid -1 would signal every process we are permitted to.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Call it only while running() holds: with pid_ at -1, waitpid would reap whichever child ended
// first.
exitStatus childProcess::wait() {
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  // Once reaped, the number may go to another process, so the destructor must no longer signal it.
  pid_ = -1;
  return decode(ws);
}

std::optional<exitStatus> childProcess::waitFor(std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  for (;;) {
    int ws = 0;
    // Asked before the deadline is checked, so even a bound of 0 looks once; run relies on this.
    const pid_t got = ::waitpid(pid_, &ws, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return decode(ws);
    }
    if (got < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t childProcess::release() { return std::exchange(pid_, -1); }

childProcess forkTo(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int code = 125;
    // An exception must not escape, or the child would unwind into the caller's code as a second
    // copy of the parent. _exit also skips the exit handlers and stdio flushing inherited from it.
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return childProcess(pid);
}

namespace {

// Reads every open pipe of `fds` until all have ended or `deadline` passed;
// an ended pipe's entry becomes -1. False when the deadline came first.
bool readUntilEnd(std::vector<std::pair<int, std::string*>>& fds, std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  char buf[4096];
  for (;;) {
    // Rebuilt each round, so ended pipes drop out and the loop finishes when none are left.
    std::vector<pollfd> polled;
    for (const auto& [fd, text] : fds) {
      if (fd >= 0) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    if (polled.empty()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    // After an interrupted poll each revents is still 0, so nothing is read and the next round
    // recomputes the time left.
    for (const auto& p : polled) {
      if (p.revents == 0) continue;
      for (auto& [fd, text] : fds) {
        if (fd != p.fd) continue;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          text->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // Reached at the end of the stream or on a real error; an interrupted read leaves the
          // pipe open for the next round.
          fd = -1;
        }
      }
    }
  }
}

}  // namespace

ran run(launchSpec spec, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<pipeEnds> out, err;
  if (spec.stdoutFd < 0) {
    out = makePipe();
    spec.stdoutFd = out->write.get();
  }
  if (spec.stderrFd < 0) {
    err = makePipe();
    spec.stderrFd = err->write.get();
  }
  childProcess child = launch(spec);
  // Only the child may hold the write ends, or the reads never see the end.
  ran r;
  std::vector<std::pair<int, std::string*>> fds;
  if (out) {
    out->write.reset();
    fds.emplace_back(out->read.get(), &r.out);
  }
  if (err) {
    err->write.reset();
    fds.emplace_back(err->read.get(), &r.err);
  }
  if (readUntilEnd(fds, deadline)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The streams may end before the program does, so the rest of the bound goes to waiting for
    // its exit.
    if (auto how = child.waitFor(std::max(left, std::chrono::milliseconds(0)))) {
      r.how = *how;
      return r;
    }
  }
  // Also reached when the program has exited but a descendant still holds a pipe open; `how` then
  // carries the program's own exit status.
  r.timedOut = true;
  child.signal(SIGKILL);
  r.how = child.wait();
  return r;
}

childProcess launch(const launchSpec& spec) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> argvText(spec.argv);
  // Copies, because execve takes pointers to mutable char. The strings must not be moved or
  // resized once their data() is stored below.
  std::vector<std::string> envText(spec.env);
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The duplicate does not inherit close-on-exec, so it survives execve while the original pipe
    // end closes.
    if (spec.stdoutFd >= 0) ::dup2(spec.stdoutFd, STDOUT_FILENO);
    if (spec.stderrFd >= 0) ::dup2(spec.stderrFd, STDERR_FILENO);
    if (spec.beforeExec) spec.beforeExec();
    ::execve(spec.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return childProcess(pid);
}

}  // namespace kst::testing
