#include "speedtest/run.hpp"

namespace kst {

// Placeholder until the coordinator lands.
runResult run(const scope&, mode, progressFunc, config) {
  return runResult{.err = error("speed test not implemented yet")};
}

}  // namespace kst
