// IPv6 zone identifiers in URLs (RFC 6874): "http://[fe80::1%25eth0]:8080"
// is fe80::1 on the link of the interface eth0. Boost.URL 1.81 reads no zone,
// so the zone is taken out of the text and carried beside the parsed URL. The
// URL without it is what the Host header and TLS name ("[fe80::1]:8080"); the
// zone only chooses the link the connection is dialled on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "runtime/error.hpp"

namespace kst {

struct zoneSplit {
  std::string text;  // the URL without "%25" and the zone
  std::string zone;  // percent-decoded ("eth0"); empty when the URL has none
};

// The zone of the IP literal in `text`'s authority, taken out. A text with no
// "%" inside its brackets comes back as it is, with no zone, whatever else is
// wrong with it (the URL parser judges that). Errors: errZoneNotEncoded,
// errZoneEmpty, errZoneInvalid, errZoneNotLinkLocal. Uses no I/O: whether the
// interface exists is scopeIdOf's question.
std::pair<zoneSplit, error> splitZone(std::string_view text);

struct zonedUrl {
  boost::urls::url url;  // without the zone
  std::string zone;      // as splitZone gives it
};

// parseAbsoluteUrl of `text` with its zone carried beside: none, with no
// error, when the text spells no URL; none with splitZone's error for a zone
// the URL cannot have.
std::pair<std::optional<zonedUrl>, error> parseZonedUrl(std::string_view text);

// The index of the interface `zone` names, as a socket address's scope id: a
// number is an index, anything else a name. errUnknownInterface when there is
// no such interface now.
std::pair<unsigned, error> scopeIdOf(std::string_view zone);

}  // namespace kst
