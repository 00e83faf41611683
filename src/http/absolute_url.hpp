// Reading an absolute URL (RFC 3986) where Boost.URL 1.81 alone goes wrong.
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url.hpp>

namespace kst {

// The absolute URL `text` spells, or nullopt when it spells none. Mends what
// Boost.URL 1.81's parse_uri gets wrong:
//  - a host that begins with a dotted quad ("10.0.0.1.nip.io") is a
//    registered name, not the address 10.0.0.1 followed by a path;
//  - text after an authority that does not begin with "/" ("http://h:x")
//    is no URL, although Boost.URL reads it as a path;
//  - bytes that no URL may hold ("https:<") are refused before Boost.URL
//    sees them, and so is one character after "scheme:" that is not of a
//    path ("a:#", "a:?", "a:["): both trip its assertions.
std::optional<boost::urls::url> parseAbsoluteUrl(std::string_view text);

}  // namespace kst
