// The run configuration from built-in defaults and the program's environment
// variables.
#pragma once

#include <utility>

#include "main/main_errors.hpp"
#include "main/setting_lookup.hpp"
#include "speedtest/run_config.hpp"
#include "runtime/error.hpp"

namespace kst {

// The built-in defaults; holds no proxy function.
config defaultConfig();

// The configuration from KESTRIX_SPEEDTEST_CONNECTIONS,
// KESTRIX_SPEEDTEST_URL and KESTRIX_SPEEDTEST_LATENCY as `lookup` gives them, with `proxy` as its proxy
// rule. With an error the record is not to be used.
std::pair<config, error> configFrom(const settingLookup& lookup, proxyFunc proxy);

// configFrom over the process environment with the process-wide proxy rule.
std::pair<config, error> configFromEnv();

}  // namespace kst
