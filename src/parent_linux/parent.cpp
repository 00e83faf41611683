#include "parent_linux/parent.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <sys/prctl.h>
#include <unistd.h>

#include "main/default_signal.hpp"
#include "main/integer.hpp"

namespace kst {

bool parentAlive() {
  const pid_t first = getppid();
  // Compared as 64-bit: the variable's number is taken without a range check,
  // and one beyond pid_t must not wrap onto a real id.
  std::int64_t expected = first;
  if (const char* named = std::getenv("KESTRIX_SPEEDTEST_PARENT_PID")) {
    if (const auto n = parseInteger(named)) expected = *n;
  }

  // An ignored or blocked signal stays so across exec; the parent-death signal
  // must end us whatever the parent left in place. No other thread exists yet,
  // so every later thread inherits the unblocked mask.
  restoreDefaultAction(SIGTERM);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) return false;

  // Already handed over to init: the parent we were started by is gone.
  if (first == 1) return false;
  // A parent that ended before the request took effect has been replaced here.
  return static_cast<std::int64_t>(getppid()) == expected;
}

}  // namespace kst
