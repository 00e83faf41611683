/*
 * Checks chunked framing one byte at a time as a state machine that keeps counts, not bytes.
 * frame() feeds bytes to consume() until it meets chunk data, the end or a fault. At chunk data
 * the caller hands the data over itself and reports it through took(), which, once the chunk is
 * used up, makes frame() expect the CRLF and then the next size line.
 */
#include "http/response_reader_chunks.hpp"

namespace kst {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes an extension or a trailer line may hold: anything visible, space, tab
// and obs-text; never a bare CR or LF, nor other control bytes.
bool lineByte(char c) noexcept {
  // Where char is signed, obs-text bytes are negative and would fail the 0x20 test without the
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

}  // namespace

// A failure is final: later calls of frame() consume nothing and repeat the stored status.
chunkDecoder::status chunkDecoder::fail(status why) noexcept {
  state_ = state::failed;
  failure_ = why;
  return why;
}

chunkDecoder::step chunkDecoder::frame(std::string_view in) noexcept {
  step s;
  while (s.used < in.size()) {
    // Tested before each byte so that chunk data stays with the caller: "5\r\nhello" gives used 3
    // and status data.
    if (state_ == state::data || state_ == state::done || state_ == state::failed) break;
    const status now = consume(in[s.used]);
    ++s.used;
    if (now != status::framing) {
      s.now = now;
      return s;
    }
  }
  if (state_ == state::data) s.now = status::data;
  else if (state_ == state::done) s.now = status::done;
  else if (state_ == state::failed) s.now = failure_;
  return s;
}

chunkDecoder::status chunkDecoder::consume(char c) noexcept {
  // Both range tests rest on the order of the enumerators in state. Byte 4096 of a size line still
  // passes, byte 4097 fails.
  if (state_ <= state::sizeLf && ++line_ > lineLimit) return fail(status::lineTooLong);
  if (state_ >= state::trailerStart && state_ <= state::finalLf && ++trailer_ > trailerLimit) {
    return fail(status::trailerTooLong);
  }
  switch (state_) {
    case state::sizeFirst:
    case state::sizeDigits: {
      if (const int v = hexValue(c); v >= 0) {
        // Sixteen hex digits fill 64 bits; more can only overflow the size.
        if (left_ >> 60 != 0) return fail(status::bad);
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        left_ = left_ * 16 + static_cast<std::uint64_t>(v);
        state_ = state::sizeDigits;
        return status::framing;
      }
      if (state_ == state::sizeFirst) return fail(status::bad);
      if (c == '\r') state_ = state::sizeLf;
      else if (c == ';' || c == ' ' || c == '\t') state_ = state::extension;
      else return fail(status::bad);
      return status::framing;
    }
    case state::extension:
      if (c == '\r') state_ = state::sizeLf;
      else if (!lineByte(c)) return fail(status::bad);
      return status::framing;
    case state::sizeLf:
      if (c != '\n') return fail(status::bad);
      line_ = 0;
      if (left_ == 0) {
        state_ = state::trailerStart;
        return status::framing;
      }
      state_ = state::data;
      return status::data;
    case state::dataCr:
      if (c != '\r') return fail(status::bad);
      state_ = state::dataLf;
      return status::framing;
    case state::dataLf:
      if (c != '\n') return fail(status::bad);
      // left_ is 0 here, since took() leaves the data state only then, so the next size
      // accumulates from zero.
      state_ = state::sizeFirst;
      return status::framing;
    case state::trailerStart:
      if (c == '\r') state_ = state::finalLf;
      else if (c == ' ' || c == '\t' || !lineByte(c)) return fail(status::bad);  // no folded lines
      else state_ = state::trailerLine;
      return status::framing;
    case state::trailerLine:
      if (c == '\r') state_ = state::trailerLf;
      else if (!lineByte(c)) return fail(status::bad);
      return status::framing;
    case state::trailerLf:
      if (c != '\n') return fail(status::bad);
      state_ = state::trailerStart;
      return status::framing;
    case state::finalLf:
      if (c != '\n') return fail(status::bad);
      state_ = state::done;
      return status::done;
    case state::data:
    case state::done:
    case state::failed:
      break;
  }
  return fail(status::bad);
}

// More than dataLeft() would wrap left_ round to a huge size.
void chunkDecoder::took(std::uint64_t n) noexcept {
  left_ -= n;
  if (left_ == 0) state_ = state::dataCr;
}

}  // namespace kst
