#include "http/zone.hpp"

#include <net/if.h>

#include <charconv>

#include <boost/url/ipv6_address.hpp>

#include "http/absolute_url.hpp"
#include "http/zone_errors.hpp"

namespace kst {
namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `c` may be part of an interface name as this check takes one:
// printable ASCII, but not a space, "/" or ":", which Linux refuses in a
// name. Nothing else can name an interface, and an error that quotes the
// zone then stays one printable line.
bool nameChar(char c) { return c > ' ' && c < 0x7f && c != '/' && c != ':'; }

// RFC 6874's ZoneID (unreserved characters and %-escapes) decoded; none when
// `text` is not one, or decodes to what no interface name holds.
std::optional<std::string> decodeZone(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!unreserved(text[i])) return std::nullopt;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0 || !nameChar(static_cast<char>(hi * 16 + lo))) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool linkLocal(std::string_view address) {
  const auto parsed = boost::urls::parse_ipv6_address(address);
  if (!parsed) return false;
  const auto bytes = parsed->to_bytes();
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace

error errUnknownInterface(std::string_view zone) {
  return error("unknown network interface \"" + std::string(zone) + "\"");
}

std::pair<zoneSplit, error> splitZone(std::string_view text) {
  zoneSplit out{std::string(text), {}};
  // scheme "://" authority, the authority ending where the path, query or
  // fragment begins. "[" and "]" appear nowhere else in a URL.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return {out, {}};
  const auto from = colon + 3;
  const auto authority = text.substr(from, text.find_first_of("/?#", from) - from);
  const auto open = authority.find('[');
  const auto close = authority.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {out, {}};
  const auto literal = authority.substr(open + 1, close - open - 1);
  const auto percent = literal.find('%');
  if (percent == std::string_view::npos) return {out, {}};

  const auto separator = literal.substr(percent, 3);
  if (separator.size() < 3 || separator[1] != '2' || separator[2] != '5') return {{}, errZoneNotEncoded};
  const auto written = literal.substr(percent + 3);
  if (written.empty()) return {{}, errZoneEmpty};
  auto zone = decodeZone(written);
  if (!zone) return {{}, errZoneInvalid};
  const auto address = literal.substr(0, percent);
  // An address that does not parse is left to the URL parser, which refuses
  // it; one that does must be link-local.
  if (boost::urls::parse_ipv6_address(address) && !linkLocal(address)) return {{}, errZoneNotLinkLocal};
  out.text.erase(from + open + 1 + percent, literal.size() - percent);
  out.zone = std::move(*zone);
  return {out, {}};
}

std::pair<std::optional<zonedUrl>, error> parseZonedUrl(std::string_view text) {
  auto [split, err] = splitZone(text);
  if (err) return {std::nullopt, err};
  auto url = parseAbsoluteUrl(split.text);
  if (!url) return {std::nullopt, {}};
  // The zone was inside brackets that hold no IPv6 address ("[v1.x%25a]").
  if (!split.zone.empty() && url->host_type() != boost::urls::host_type::ipv6) {
    return {std::nullopt, errZoneNotLinkLocal};
  }
  return {zonedUrl{std::move(*url), std::move(split.zone)}, {}};
}

std::pair<unsigned, error> scopeIdOf(std::string_view zone) {
  const std::string name(zone);
  if (name.empty()) return {0, errUnknownInterface(zone)};
  unsigned index = 0;
  if (name.find_first_not_of("0123456789") == std::string::npos) {
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    char buf[IF_NAMESIZE];
    if (ec != std::errc() || index == 0 || !::if_indextoname(index, buf)) return {0, errUnknownInterface(zone)};
    return {index, {}};
  }
  index = ::if_nametoindex(name.c_str());
  if (index == 0) return {0, errUnknownInterface(zone)};
  return {index, {}};
}

}  // namespace kst
