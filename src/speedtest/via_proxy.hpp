// Whether the service may be reached through a proxy, which decides whether
// the kernel's socket counters measure the service at all.
#pragma once

#include "speedtest/config.hpp"

namespace kst {

// True when the proxy rule names a proxy for the base URL, fails, or cannot
// be asked because the base URL does not parse; false without a rule.
bool viaProxy(const config& cfg);

}  // namespace kst
