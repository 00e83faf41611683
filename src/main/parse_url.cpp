/*
 * Boost.URL does the parsing, and one further check narrows what it accepts.
 */
#include "main/parse_url.hpp"

#include <boost/url/parse.hpp>

namespace kst {

std::optional<boost::urls::url_view> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

}  // namespace kst
