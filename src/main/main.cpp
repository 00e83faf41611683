// The program's entry point.
#include <string_view>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "main/cli.hpp"
#include "main/process_settings.hpp"
#include "parent_linux/parent.hpp"
#include "speedtest/runtime/runtime.hpp"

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
  return kst::cli(args, STDOUT_FILENO, STDERR_FILENO);
}
