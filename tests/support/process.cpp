#include "support/process.hpp"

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

ownedFd::ownedFd(ownedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ownedFd& ownedFd::operator=(ownedFd&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

void ownedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

std::vector<std::string> environmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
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
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

namespace {

exitStatus decode(int ws) {
  exitStatus s;
  if (WIFEXITED(ws)) s.code = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) s.signal = WTERMSIG(ws);
  return s;
}

}  // namespace

childProcess::childProcess(childProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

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
  if (pid_ > 0) ::kill(pid_, sig);
}

exitStatus childProcess::wait() {
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  pid_ = -1;
  return decode(ws);
}

std::optional<exitStatus> childProcess::waitFor(std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  for (;;) {
    int ws = 0;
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

childProcess launch(const launchSpec& spec) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> argvText(spec.argv);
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
    if (spec.stdoutFd >= 0) ::dup2(spec.stdoutFd, STDOUT_FILENO);
    if (spec.stderrFd >= 0) ::dup2(spec.stderrFd, STDERR_FILENO);
    if (spec.beforeExec) spec.beforeExec();
    ::execve(spec.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return childProcess(pid);
}

}  // namespace kst::testing
