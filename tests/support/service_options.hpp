// The service's options for a test: on a free port of the loopback address.
// Header-only, because the kit itself does not link the service; only the
// tests that start one do.
#pragma once

#include "options.hpp"

namespace kst::testing {

inline server::options loopbackOptions() {
  server::options o;
  o.port = 0;
  return o;
}

}  // namespace kst::testing
