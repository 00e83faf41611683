// The kind of a test, or of one exchange with the service.
#pragma once

namespace kst {

enum mode : int {
  modeProbe = 0,  // latency probe
  modeDown = 1,   // download
  modeUp = 2,     // upload
};

}  // namespace kst
