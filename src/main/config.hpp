// The run configuration from built-in defaults and the program's environment
// variables.
#pragma once

#include <string>
#include <utility>

#include "main/errors.hpp"
#include "speedtest/config.hpp"
#include "speedtest/runtime/error.hpp"

namespace kst {

// The built-in defaults; holds no proxy function.
config defaultConfig();

// The configuration from KESTRIX_SPEEDTEST_CONNECTIONS, KESTRIX_SPEEDTEST_URL
// and the proxy variables. With an error the record is not to be used.
std::pair<config, error> configFromEnv();

}  // namespace kst
