// The command line: reads the words, runs one test and prints its readings
// and result. Returns the exit status; never ends the process itself.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "main/config.hpp"
#include "speedtest/run.hpp"

namespace kst {

inline constexpr std::string_view usageLine = "Usage: kestrix-speedtest down|up [--json] | --version\n";
inline constexpr std::string_view versionLine = "kestrix-speedtest " KST_VERSION "\n";

// What the command line calls out to; tests put fakes in place of the real
// configuration and run.
struct cliCalls {
  std::function<std::pair<config, error>()> readConfig = configFromEnv;
  std::function<runResult(const scope&, mode, progressFunc, config)> runTest = run;
};

// `args` are the words after the program name; `outFd` and `errFd` are the
// process's standard output and standard error (a broken pipe on either ends
// the process, see writeLine). Exit statuses: 0 success, 1 failure, 2 a
// command line that is not one of the accepted forms.
int cli(std::span<const std::string_view> args, int outFd, int errFd, const cliCalls& calls = {});

}  // namespace kst
