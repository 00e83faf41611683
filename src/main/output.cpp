#include "main/output.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

#include "parent_linux/default_signal.hpp"

namespace kst {

namespace {

[[noreturn]] void dieOfBrokenPipe() {
  // With the default action in place, unblocking delivers a SIGPIPE the
  // failed write left pending; raise covers the ignored case.
  restoreDefaultAction(SIGPIPE);
  raise(SIGPIPE);
  std::_Exit(1);  // not reached: the default action ends the process
}

}  // namespace

void writeLine(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return;
    }
    if (n == 0) return;  // nothing taken: give up rather than spin
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kst
