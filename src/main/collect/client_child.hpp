// Runs the program as a direct child of this process, which it takes for its
// parent (KESTRIX_SPEEDTEST_PARENT_PID), and collects how it ended and what
// it wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "main/collect/collect_metrics.hpp"
#include "runtime/error.hpp"

namespace kst {

// Runs `path` with `args` (the words after the program's name) in this
// process's environment, with SIGTERM and SIGPIPE at their default action,
// and waits for its end. The program bounds its own run time. An error when
// it could not be started at all.
std::pair<clientExit, error> runClient(const std::string& path, const std::vector<std::string>& args);

}  // namespace kst
