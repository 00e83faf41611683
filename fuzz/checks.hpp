// Properties of the parsers of untrusted bytes, each checked against a
// reference written straight from the rule. Shared by the fuzz targets and
// by the test that replays the saved inputs in every build: a check returns
// an empty string when the property holds, else what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kst::fuzz {

// The acknowledgement reader against a plain recursive reader of its rule.
std::string checkAcknowledgement(std::string_view body);

// The integer rule against a digit-by-digit reading.
std::string checkInteger(std::string_view text);

// The service URL rule (KESTRIX_SPEEDTEST_URL) against an RFC 3986 reading.
std::string checkServiceUrl(std::string_view text);

// The proxy rule over arbitrary variables and requests against a reading
// of the rule and RFC 3986 (proxy_reference.hpp): the same answer, and a
// route through the proxy exactly when its scheme is served.
std::string checkProxyRule(std::string_view data);

// The number formats against printf and a read-back: the first eight bytes
// are the double's bits.
std::string checkNumberFormats(std::string_view data);

}  // namespace kst::fuzz
