// What the URL check says about an IPv6 zone identifier it cannot take
// ("http://[fe80::1%25eth0]:8080"). The configuration reports each after
// "invalid speed test URL: ".
#pragma once

#include <string_view>

#include "runtime/error.hpp"

namespace kst {

// A "%" inside the brackets that is not "%25": RFC 6874 writes the zone's
// separator percent-encoded, so "%eth0" or "%2" is no zone.
inline const error errZoneNotEncoded{R"(the "%" before a zone identifier must be written "%25")"};
// "[fe80::1%25]": a separator with nothing after it.
inline const error errZoneEmpty{"empty zone identifier"};
// A zone on any address but a link-local IPv6 one (fe80::/10): only those
// need to be told which link they are on.
inline const error errZoneNotLinkLocal{"a zone identifier belongs only to a link-local IPv6 address (fe80::/10)"};
// A zone with a character that only a percent-escape may carry there (RFC
// 3986's unreserved characters go as they are), a broken escape, or an escape
// of what no interface name holds (a control character, a space, "/", ":").
inline const error errZoneInvalid{"invalid zone identifier"};
// `unknown network interface "eth9"`: the zone names no interface of this
// machine (a number names one by its index).
error errUnknownInterface(std::string_view zone);

}  // namespace kst
