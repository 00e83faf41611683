/*
 * Parses an acknowledgement body by strict JSON rules, written out by hand as a recursive descent,
 * and yields whether it is well formed and the integer under its "acceptedBytes" member. One
 * reader is built per body; document() walks the top level and hands other members' values to
 * value(), which checks them and keeps nothing. The parsing methods share one cursor, which moves
 * forward only, so the order of calls is the grammar itself. A failed step makes its callers give
 * up rather than try another reading.
 */
#include "ack_reference.hpp"

#include <set>
#include <string>

namespace kst::fuzz {
namespace {

// Wide enough for any run of digits capped just past 2^64.
__extension__ typedef __int128 wide;

// Holds a view, so the body's bytes must outlive the reader. The cursor i_ never passes s_.size(),
// which keeps the substr calls from throwing.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  // Good for one call, as the cursor is not rewound. The top level must be an object or null, with
  // nothing but white space around it.
  referenceAck document() {
    referenceAck out;
    space();
    if (literal("null")) {
      out.valid = atEnd();
      return out;
    }
    if (!peek('{')) return out;
    ++i_;
    std::set<std::string> names;
    space();
    if (!take('}')) {
      for (;;) {
        std::string name;
        space();
        if (!string(&name)) return out;
        if (!names.insert(name).second) return out;
        space();
        if (!take(':')) return out;
        space();
        if (name == "acceptedBytes") {
          if (literal("null")) {
            out.acceptedBytes.reset();
          } else {
            // A fraction, an exponent, a string or a number outside int64 makes the whole body
            // invalid, not just this member.
            auto n = integer();
            if (!n) return out;
            out.acceptedBytes = *n;
          }
        } else if (!value(1)) {
          return out;
        }
        space();
        if (take('}')) break;
        // After a comma the loop demands another name, so {"a":1,} fails.
        if (!take(',')) return out;
      }
    }
    out.valid = atEnd();
    if (!out.valid) out.acceptedBytes.reset();
    return out;
  }

 private:
  bool atEnd() {
    space();
    return i_ == s_.size();
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Does not look at what follows the word: in "nullx" it consumes "null", and the caller then
  // fails on the x.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*) with nothing of a fraction or exponent after it.
  std::optional<std::int64_t> integer() {
    const bool negative = take('-');
    if (i_ >= s_.size() || !digit(s_[i_])) return std::nullopt;
    wide v = 0;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && digit(s_[i_])) {
        v = v * 10 + (s_[i_] - '0');
        // Capping keeps v * 10 + 9 far inside 128 bits however many digits come, while the capped
        // value stays out of int64 range with either sign.
        if (v > (static_cast<wide>(1) << 64)) v = static_cast<wide>(1) << 64;
        ++i_;
      }
    }
    // A digit can only remain here after a leading zero, so 01 is refused, as are 1.0 and 1e3.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' || digit(s_[i_]))) {
      return std::nullopt;
    }
    // The sign goes on before the range check, so -9223372036854775808 is accepted though its
    // magnitude exceeds INT64_MAX.
    if (negative) v = -v;
    if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }

  // Checks the form only, with no limit on size. For 01 it stops after the 0 and returns true; the
  // caller then fails on the 1, which is neither a comma nor a closing bracket.
  bool number() {
    take('-');
    if (i_ >= s_.size() || !digit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (take('.')) {
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    return true;
  }

  // Four hex digits of either case as a value from 0 to 0xffff, or -1.
  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int d = -1;
      if (digit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  static void utf8(std::string* out, unsigned cp) {
    if (!out) return;
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | cp >> 6);
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | cp >> 12);
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | cp >> 18);
      *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // One well-formed UTF-8 sequence (Unicode Table 3-7) starting at a byte
  // of 0x80 or above.
  bool utf8Sequence(std::string* out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 2;
    else if (c == 0xe0) n = 3, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) n = 3;
    else if (c == 0xed) n = 3, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef) n = 3;
    else if (c == 0xf0) n = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) n = 4;
    else if (c == 0xf4) n = 4, hi = 0x8f;
    else return false;
    // Must come before b(1) and the later bytes are read, since a sequence may be cut off by the
    // end of the body.
    if (s_.size() - i_ < n) return false;
    // The narrowed bounds on the second byte shut out overlong forms (e0 80 80), surrogates (ed a0
    // 80) and code points above 0x10ffff (f4 90 80 80).
    if (b(1) < lo || b(1) > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if (b(k) < 0x80 || b(k) > 0xbf) return false;
    }
    if (out) out->append(s_.substr(i_, n));
    i_ += n;
    return true;
  }

  // Appends the decoded text to `out`; with null it makes the same checks and stores nothing.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      // The cursor still stands on the lead byte, as utf8Sequence() needs, and that call moves it
      // past the sequence.
      if (c >= 0x80) {
        if (!utf8Sequence(out)) return false;
        continue;
      }
      ++i_;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (out) *out += e;
          break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          const int u1 = hex4();
          if (u1 < 0) return false;
          if (u1 < 0xd800 || u1 > 0xdfff) {
            utf8(out, static_cast<unsigned>(u1));
            break;
          }
          // A low half cannot come first; a high half must be followed at once by an escaped low
          // half.
          if (u1 > 0xdbff) return false;
          if (!literal("\\u")) return false;
          const int u2 = hex4();
          // The lower bound also catches the -1 of a failed hex4().
          if (u2 < 0xdc00 || u2 > 0xdfff) return false;
          utf8(out, 0x10000 + ((static_cast<unsigned>(u1) - 0xd800) << 10) + (static_cast<unsigned>(u2) - 0xdc00));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Any JSON value; `depth` containers are open around it.
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // Bounds the recursion: at most 2048 containers are open at once, the top-level object
      // included, since document() starts at depth 1.
      if (depth >= 2048) return false;
      ++i_;
      const char close = c == '{' ? '}' : ']';
      space();
      if (take(close)) return true;
      for (;;) {
        space();
        if (c == '{') {
          if (!string(nullptr)) return false;
          space();
          if (!take(':')) return false;
          space();
        }
        if (!value(depth + 1)) return false;
        space();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    if (c == '"') return string(nullptr);
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

referenceAck readAcknowledgementByRule(std::string_view body) { return reader(body).document(); }

}  // namespace kst::fuzz
