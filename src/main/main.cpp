// The program's entry point.
#include <string_view>
#include <vector>

#include <unistd.h>

#include "main/cli.hpp"
#include "main/process_settings.hpp"
#include "parent_linux/parent.hpp"
#include "speedtest/runtime/runtime.hpp"

int main(int argc, char** argv) {
  if (!kst::parentAlive(kst::expectedParentFromEnv())) return 1;
  kst::setThreadCap(kst::threadCapFromEnv());
  // argc may be 0 (an empty argument vector): then there are no words either.
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return kst::cli(args, STDOUT_FILENO, STDERR_FILENO);
}
