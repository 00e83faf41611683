/*
 * Runs a program as a child process, gathers all it writes to standard output and standard error,
 * and reports how it ended. runClient prepares the environment and arguments, opens one pipe per
 * stream and spawns the child; readBoth then drains the pipes, and the child is reaped last. The
 * pipe ends sit in ownedFd, so every early return closes them.
 */
#include "main/collect/client_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/asio_error.hpp"

extern char** environ;

namespace kst {

namespace {

// A descriptor closed when it goes out of scope.
struct ownedFd {
  int fd = -1;
  ownedFd() = default;
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

error systemError(const char* what, int code) {
  return ioError(what, boost::system::error_code(code, boost::system::system_category()));
}

// Reads both pipes to their ends, as the bytes come, so neither can fill.
void readBoth(ownedFd& out, ownedFd& err, clientExit& into) {
  char buf[4096];
  while (out.fd >= 0 || err.fd >= 0) {
    // poll skips a negative descriptor and sets its revents to 0, so a pipe already reset to -1
    // drops out while the other is still read.
    pollfd p[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      ownedFd& from = i == 0 ? out : err;
      if (n <= 0) {
        from.reset();
        continue;
      }
      (i == 0 ? into.out : into.err).append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

std::pair<clientExit, error> runClient(const std::string& path, const std::vector<std::string>& args) {
  // The environment, with ourselves named as the program's parent.
  const std::string parentVar = "KESTRIX_SPEEDTEST_PARENT_PID=" + std::to_string(::getpid());
  // Holds borrowed pointers into environ and parentVar, which must stay unchanged until the spawn.
  // The 29 characters compared include the "=", so an inherited value is replaced and longer names
  // are kept.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "KESTRIX_SPEEDTEST_PARENT_PID=", 29) != 0) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(parentVar.c_str()));
  env.push_back(nullptr);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
  // makes on its standard output and error stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {{}, systemError("pipe", errno)};
  ownedFd outRead, outWrite;
  outRead.fd = outPipe[0];
  outWrite.fd = outPipe[1];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {{}, systemError("pipe", errno)};
  ownedFd errRead, errWrite;
  errRead.fd = errPipe[0];
  errWrite.fd = errPipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so both are reset to their default action for the
  // child.
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (spawned != 0) return {{}, systemError(("start " + path).c_str(), spawned)};
  // While this process holds a write end, the pipe never reports its end and readBoth would wait
  // forever.
  outWrite.reset();
  errWrite.reset();

  clientExit exit;
  readBoth(outRead, errRead, exit);
  int status = 0;
  // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {exit, systemError("wait", errno)};
  }
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return {exit, error{}};
}

}  // namespace kst
