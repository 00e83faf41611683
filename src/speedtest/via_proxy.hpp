// What the proxy rule says about the base URL: whether the service may be
// reached through a proxy, which decides whether the kernel's socket counters
// measure the service at all, and whether the run speaks TLS. Both ask with
// the parse the exchanges give their request URLs.
#pragma once

#include "speedtest/config.hpp"

namespace kst {

// True when the proxy rule names a proxy for the base URL, fails, or cannot
// be asked because the base URL does not parse; false without a rule.
bool viaProxy(const config& cfg);

// True for an https service, or an https proxy that the rule names for it;
// false when the base URL does not parse.
bool speaksTls(const config& cfg);

}  // namespace kst
