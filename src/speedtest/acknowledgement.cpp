#include "speedtest/acknowledgement.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

namespace kst {

namespace json = boost::json;

namespace {

using errorCode = boost::system::error_code;

// Bodies are at most 4,096 bytes, which nest at most 2,048 levels: any body
// of that size is judged on its content, never on its depth.
constexpr std::size_t maxDepth = 2048;

// SAX events to an acknowledgement, refusing what Boost.JSON alone would let
// through: member names repeated in the acknowledgement object itself, and
// non-integer counts. Nested values are checked for syntax only.
class ackHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  acknowledgement ack;

  bool on_document_begin(errorCode&) { return true; }
  bool on_document_end(errorCode&) { return true; }

  bool on_object_begin(errorCode& ec) {
    if (!value(ec, valueKind::object)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, errorCode&) {
    --depth_;
    return true;
  }
  bool on_array_begin(errorCode& ec) {
    if (!value(ec, valueKind::other)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, errorCode&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, errorCode&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, errorCode& ec) {
    if (depth_ != 1) return true;  // a name inside an ignored member
    key_.append(s.data(), s.size());
    atCount_ = key_ == "acceptedBytes";
    const bool fresh = names_.insert(std::move(key_)).second;
    key_.clear();
    if (!fresh) return refuse(ec);
    return true;
  }

  bool on_string_part(json::string_view, std::size_t, errorCode& ec) { return value(ec, valueKind::other); }
  bool on_string(json::string_view, std::size_t, errorCode& ec) { return value(ec, valueKind::other); }
  bool on_number_part(json::string_view, errorCode&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, errorCode& ec) {
    const bool isCount = depth_ == 1 && atCount_;
    if (!value(ec, valueKind::integer)) return false;
    if (isCount) ack.acceptedBytes = v;
    return true;
  }
  // Only integers above the int64 range arrive here.
  bool on_uint64(std::uint64_t, json::string_view, errorCode& ec) { return value(ec, valueKind::other); }
  // Fractions, exponents and integers below the int64 range.
  bool on_double(double, json::string_view, errorCode& ec) { return value(ec, valueKind::other); }
  bool on_bool(bool, errorCode& ec) { return value(ec, valueKind::other); }
  bool on_null(errorCode& ec) { return value(ec, valueKind::null); }
  bool on_comment_part(json::string_view, errorCode& ec) { return refuse(ec); }
  bool on_comment(json::string_view, errorCode& ec) { return refuse(ec); }

 private:
  enum class valueKind { object, integer, null, other };

  // Judges the start of every value: the document must be an object or null,
  // and the count must be an integer or null.
  bool value(errorCode& ec, valueKind kind) {
    if (depth_ == 0) return kind == valueKind::object || kind == valueKind::null ? true : refuse(ec);
    if (depth_ == 1 && atCount_) {
      atCount_ = false;
      if (kind != valueKind::integer && kind != valueKind::null) return refuse(ec);
    }
    return true;
  }

  static bool refuse(errorCode& ec) {
    ec = json::error::syntax;
    return false;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::unordered_set<std::string> names_;  // of the acknowledgement object
  bool atCount_ = false;  // the next value is the top-level "acceptedBytes"
};

bool whiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Boost.JSON refuses a number whose exponent passes INT_MAX, though it is
// valid JSON. Such a number is never the count (no exponent is), so its
// exponent's digits are cut to nine: the value stays a valid non-integer,
// and every other byte, inside strings too, is kept. nullopt: none to cut.
std::optional<std::string> withShortExponents(std::string_view body) {
  constexpr std::size_t keep = 9;
  std::optional<std::string> out;
  std::size_t copied = 0;  // body[0, copied) is in *out
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 || !digit(body[i - 1])) continue;
    std::size_t first = i + 1;
    if (first < body.size() && (body[first] == '+' || body[first] == '-')) ++first;
    std::size_t end = first;
    while (end < body.size() && digit(body[end])) ++end;
    if (end - first > keep) {
      if (!out) out.emplace();
      out->append(body.substr(copied, first - copied)).append(keep, '9');
      copied = end;
    }
    i = end - 1;
  }
  if (out) out->append(body.substr(copied));
  return out;
}

}  // namespace

std::optional<acknowledgement> parseAcknowledgement(std::string_view body) {
  const auto shortened = withShortExponents(body);
  if (shortened) body = *shortened;
  json::parse_options opts;
  opts.max_depth = maxDepth;
  json::basic_parser<ackHandler> parser(opts);
  errorCode ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || !parser.done() || !whiteSpace(body.substr(used))) return std::nullopt;
  return parser.handler().ack;
}

}  // namespace kst
