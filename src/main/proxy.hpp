// The environment proxy rule: which proxy, if any, a request goes through,
// from the HTTP_PROXY, HTTPS_PROXY, NO_PROXY and REQUEST_METHOD settings.
#pragma once

#include <string>

#include "http/proxy_choice.hpp"
#include "main/main_errors.hpp"
#include "main/setting_lookup.hpp"
#include "runtime/error.hpp"

namespace kst {

// The raw settings the rule is built from, as the variables give them.
struct proxySettings {
  std::string httpProxy;   // proxy for http requests
  std::string httpsProxy;  // proxy for https requests
  std::string noProxy;     // comma-separated exclusion list
  bool cgi = false;        // REQUEST_METHOD is set: we run as a CGI program
};

// The rule for these settings. The proxy values and the exclusion list are
// parsed here, once; the function's copies share that parsed state.
proxyFunc proxyRule(const proxySettings& settings);

// The settings `lookup` gives: for each, the upper-case name when non-empty,
// else the lower-case one.
proxySettings proxySettingsFrom(const settingLookup& lookup);

// The settings the environment holds now: for each, the upper-case variable
// when non-empty, else the lower-case one.
proxySettings proxySettingsFromEnv();

// The process-wide rule. The environment is read the first time any copy of
// it judges a request, and never again.
proxyFunc environmentProxy();

}  // namespace kst
