// The program's entry point.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "main/cli.hpp"
#include "main/output.hpp"
#include "main/process_settings.hpp"
#include "parent_linux/parent.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // One malloc arena for every thread: the io threads' allocations (TLS
  // sessions, their record buffers) otherwise grow arenas of their own whose
  // free space the others cannot use, about half a MB more at 16 https
  // connections. The threads allocate seldom enough not to contend.
  mallopt(M_ARENA_MAX, 1);
  if (!kst::parentAlive(kst::expectedParentFromEnv())) return 1;
  kst::setThreadCap(kst::threadCapFromEnv());
  // argc may be 0 (an empty argument vector): then there are no words either.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Nothing should throw this far; if something does, it is a failed run
  // like any other, never an abort.
  try {
    return kst::cli(args, STDOUT_FILENO, STDERR_FILENO);
  } catch (const std::exception& e) {
    kst::writeLine(STDERR_FILENO, std::string("Speed test failed: unexpected failure: ") + e.what() + "\n");
  } catch (...) {
    kst::writeLine(STDERR_FILENO, "Speed test failed: unexpected failure\n");
  }
  return 1;
}
