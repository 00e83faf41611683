// URL parsing for the configuration and the proxy rule.
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace kst {

// An absolute URL (RFC 3986), viewing `text`. Boost.URL 1.81 also accepts
// text after an authority that does not begin with "/" ("http://h:x" reads
// as host h, empty port, path "x"); that is no URL, and gives nullopt here.
std::optional<boost::urls::url_view> parseUrl(std::string_view text);

}  // namespace kst
