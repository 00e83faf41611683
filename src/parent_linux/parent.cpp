#include "parent_linux/parent.hpp"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include "parent_linux/default_signal.hpp"

namespace kst {

bool parentAlive(std::optional<std::int64_t> expected) {
  const pid_t first = getppid();
  // Compared as 64-bit: the expected id comes without a range check, and one
  // beyond pid_t must not wrap onto a real id.
  const std::int64_t want = expected.value_or(first);

  // An ignored or blocked signal stays so across exec; the parent-death signal
  // must end us whatever the parent left in place. No other thread exists yet,
  // so every later thread inherits the unblocked mask.
  restoreDefaultAction(SIGTERM);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) return false;

  // Already handed over to init: the parent we were started by is gone.
  if (first == 1) return false;
  // A parent that ended before the request took effect has been replaced here.
  return static_cast<std::int64_t>(getppid()) == want;
}

}  // namespace kst
