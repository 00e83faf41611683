#include "http/absolute_url.hpp"

#include <string>

#include <boost/url/parse.hpp>

namespace kst {
namespace {

namespace urls = boost::urls;

// The characters of RFC 3986 (unreserved, reserved and "%"); nothing else
// may appear in a URL, whatever its part.
bool uriChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool endsHost(std::string_view rest) {
  return rest.empty() || rest.front() == ':' || rest.front() == '/' || rest.front() == '?' ||
         rest.front() == '#';
}

}  // namespace

std::optional<urls::url> parseAbsoluteUrl(std::string_view text) {
  for (char c : text) {
    if (!uriChar(c)) return std::nullopt;
  }
  // One character after "scheme:" that is not of a path ("a:#", "a:?",
  // "a:[") trips an assertion in Boost.URL 1.81, which counts it as a path
  // segment. Such a text names no host, so nothing here could use it.
  if (text.size() >= 2 && text.find(':') == text.size() - 2 &&
      std::string_view("?#[]%").find(text.back()) != std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  std::optional<urls::url> out;
  if (parsed->host_type() == urls::host_type::ipv4) {
    const auto host = parsed->encoded_host();
    const auto at = static_cast<std::size_t>(host.data() - text.data());
    if (!endsHost(text.substr(at + host.size()))) {
      // An IPv4 address that the host's text goes on after is the start of
      // a registered name. Parsed again with its first digit (which no
      // registered name needs) put aside, then given back as a name.
      std::string spare(text);
      const char first = spare[at];
      spare[at] = 'x';
      auto again = urls::parse_uri(spare);
      if (!again || again->host_type() != urls::host_type::name) return std::nullopt;
      out.emplace(*again);
      std::string name(again->encoded_host());
      name.front() = first;
      out->set_encoded_host_name(name);
    }
  }
  if (!out) out.emplace(*parsed);
  const auto path = out->encoded_path();
  if (out->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return out;
}

}  // namespace kst
