/*
 * Reads a PROXY header from the bytes received so far and keeps nothing between calls: the caller
 * passes the whole beginning again once it has more. The first byte picks the text or the binary
 * form, and each form then checks its length before its contents. The result is a finished header
 * with its length and perhaps a source endpoint, a refusal with a reason, or the total number of
 * bytes wanted next, counted from the start of the header.
 */
#include "proxy_header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "decimal.hpp"

namespace kst::server {
namespace {

namespace ip = boost::asio::ip;
using state = proxyHeader::state;

constexpr std::string_view textPrefix = "PROXY ";
constexpr std::array<unsigned char, 12> binarySignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t binaryFixed = 16;

proxyHeader more(std::size_t length) { return {state::more, length, std::nullopt, {}}; }
proxyHeader invalid(std::string why) { return {state::invalid, 0, std::nullopt, std::move(why)}; }
proxyHeader done(std::size_t length, std::optional<ip::tcp::endpoint> source = std::nullopt) {
  return {state::done, length, source, {}};
}

// Whether `bytes` begin as `prefix` does, as far as both go.
bool agreesWith(std::span<const unsigned char> bytes, std::span<const unsigned char> prefix) {
  // Comparing only the shared length lets a wrong start be refused early: "PRO" still agrees with
  // the text prefix, "PRI" does not.
  const auto n = std::min(bytes.size(), prefix.size());
  return std::equal(bytes.begin(), bytes.begin() + n, prefix.begin());
}

std::span<const unsigned char> asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A port as version 1 writes it: decimal, no sign, no leading zero.
std::optional<unsigned short> port(std::string_view text) {
  // Five digits can still reach 99999, so the range is checked again after parsing.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto value = parseDecimal(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<unsigned short>(*value);
}

// "TCP4 SRC DST SPORT DPORT" or "UNKNOWN ..." (the line without its CRLF).
proxyHeader readLine(std::string_view line, std::size_t length) {
  if (line.starts_with("UNKNOWN")) return done(length);
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto space = line.find(' ');
    // The space must be missing at the fifth field and at no earlier one, so too few fields and
    // too many are both refused here. A doubled space yields an empty field, which the checks
    // below refuse.
    if ((space == std::string_view::npos) != (i + 1 == fields.size())) {
      return invalid("a PROXY line wants a protocol, two addresses and two ports");
    }
    fields[i] = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return invalid("a PROXY line names TCP4, TCP6 or UNKNOWN");
  boost::system::error_code ec;
  const auto source = ip::make_address(std::string(fields[1]), ec);
  if (ec || source.is_v4() != v4) return invalid("a PROXY line's source address is not " + std::string(fields[0]));
  const auto target = ip::make_address(std::string(fields[2]), ec);
  // The target is not returned, but a line with a bad one is still refused as a whole.
  if (ec || target.is_v4() != v4) return invalid("a PROXY line's target address is not " + std::string(fields[0]));
  const auto sourcePort = port(fields[3]);
  if (!sourcePort || !port(fields[4])) return invalid("a PROXY line's ports are not ports");
  return done(length, ip::tcp::endpoint(source, *sourcePort));
}

proxyHeader readText(std::span<const unsigned char> bytes) {
  // The search stops at the limit even when more bytes are at hand, so a line end beyond it does
  // not count.
  const auto window = bytes.first(std::min(bytes.size(), proxyLineLimit));
  const auto end = std::find(window.begin(), window.end(), '\n');
  if (end == window.end()) {
    if (window.size() == proxyLineLimit) return invalid("a PROXY line is longer than 107 bytes");
    return more(bytes.size() + 1);  // one byte at a time: the line's end is not known
  }
  const std::size_t length = static_cast<std::size_t>(end - window.begin()) + 1;
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()), length);
  // The first CR must be the one right before the LF, which also refuses a stray CR inside the
  // line. As the prefix has already matched, the CR lies after it and the subtraction below cannot
  // wrap: "PROXY UNKNOWN\r\n" is 15 bytes and leaves 15 - 2 - 6 = 7.
  if (length < 2 || line[length - 2] != '\r' || line.find('\r') != length - 2) {
    return invalid("a PROXY line does not end in CRLF");
  }
  return readLine(line.substr(textPrefix.size(), length - 2 - textPrefix.size()), length);
}

std::uint16_t bigEndian(const unsigned char* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

proxyHeader readBinary(std::span<const unsigned char> bytes) {
  if (bytes.size() < binaryFixed) return more(binaryFixed);
  // One byte holds both values: 0x21 is version 2 with command 1.
  const unsigned version = bytes[12] >> 4;
  const unsigned command = bytes[12] & 0x0F;
  if (version != 2) return invalid("a PROXY header of version " + std::to_string(version));
  if (command > 1) return invalid("a PROXY header with an unknown command");
  // The length field counts what follows the fixed part, so 0x00 0x0C makes 16 + 12 = 28 bytes in
  // all. The limit is checked before more bytes are asked for, so an oversized header is refused
  // without waiting for it.
  const std::size_t length = binaryFixed + bigEndian(&bytes[14]);
  if (length > proxyBinaryLimit) return invalid("a PROXY header longer than 4096 bytes");
  if (bytes.size() < length) return more(length);
  const unsigned family = bytes[13] >> 4;
  const unsigned transport = bytes[13] & 0x0F;
  // LOCAL: the balancer's own connection (a health check); what follows,
  // addresses or TLVs, is skipped, as are TLVs after a PROXY's addresses.
  if (command == 0 || family == 0) return done(length);
  if (transport != 1 || (family != 1 && family != 2)) {
    return invalid("a PROXY header for other than TCP over IPv4 or IPv6");
  }
  const unsigned char* a = bytes.data() + binaryFixed;
  const std::size_t addressBytes = family == 1 ? 4 : 16;
  // Two addresses and two ports take 12 bytes for IPv4 and 36 for IPv6. A larger length is fine,
  // but a smaller one would have the reads below run past the header.
  if (length - binaryFixed < 2 * addressBytes + 4) return invalid("a PROXY header too short for its addresses");
  // Both addresses come before the ports, so the source port sits at offset 8 for IPv4 and 32 for
  // IPv6.
  const unsigned short sourcePort = bigEndian(a + 2 * addressBytes);
  if (family == 1) {
    ip::address_v4::bytes_type v4;
    std::copy_n(a, v4.size(), v4.begin());
    return done(length, ip::tcp::endpoint(ip::make_address_v4(v4), sourcePort));
  }
  ip::address_v6::bytes_type v6;
  std::copy_n(a, v6.size(), v6.begin());
  return done(length, ip::tcp::endpoint(ip::make_address_v6(v6), sourcePort));
}

}  // namespace

proxyHeader readProxyHeader(std::span<const unsigned char> bytes) {
  // The text prefix is shorter than the binary signature, so this first request stays within a
  // header of either form.
  if (bytes.empty()) return more(textPrefix.size());
  if (bytes[0] == 'P') {
    if (!agreesWith(bytes, asBytes(textPrefix))) return invalid("no PROXY header");
    if (bytes.size() < textPrefix.size()) return more(textPrefix.size());
    return readText(bytes);
  }
  if (!agreesWith(bytes, binarySignature)) return invalid("no PROXY header");
  if (bytes.size() < binarySignature.size()) return more(binarySignature.size());
  return readBinary(bytes);
}

}  // namespace kst::server
