// The PROXY header a balancer puts before a connection, read from bytes: the
// client's address from whole headers of both versions, the length to read
// on from any prefix, and refusals of what is not a header.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "address_block.hpp"
#include "proxy_header.hpp"

namespace kst::server {
namespace {

using state = proxyHeader::state;
using bytes = std::vector<unsigned char>;

// A view made from a literal ends at its first NUL byte, so this suits the text form; version 2
// headers, which contain zero bytes, are built by `binary`.
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

const bytes signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: version/command, family/transport, then `body`.
bytes binary(unsigned char versionCommand, unsigned char familyTransport, const bytes& body) {
  // The length field is computed from `body`, high byte first, so a short body still makes a
  // complete header. The 12 bytes of `inet` give 0x00 0x0C; with the 6 bytes of `tlv` added, 18
  // bytes give 0x00 0x12. Two bytes hold at most 65535.
  bytes out = signature;
  out.push_back(versionCommand);
  out.push_back(familyTransport);
  out.push_back(static_cast<unsigned char>(body.size() >> 8));
  out.push_back(static_cast<unsigned char>(body.size() & 0xFF));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The left operand is taken by value, so the shared constants such as `inet` stay unchanged when a
// case appends to them.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 192.0.2.7:51000 -> 198.51.100.1:443
const bytes inet = {192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x01, 0xBB};
// 2001:db8::9:51000 -> 2001:db8::1:443
const bytes inet6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,
                     0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                     0xC7, 0x38, 0x01, 0xBB};
// A TLV (type 0x05, unique id) that the reader skips.
const bytes tlv = {0x05, 0x00, 0x03, 'a', 'b', 'c'};

struct wholeCase {
  const char* name;
  bytes header;
  const char* source;  // "" when the connection's own peer stands
};

TEST(ProxyHeader, ReadsTheClientFromWholeHeaders) {
  // "PROXY UNKNOWN " is 14 characters and CR LF two more, so 91 fillers bring the line to exactly
  // 107 bytes, which must still be accepted. The refusal table has a line of 123.
  const std::string longUnknown = "PROXY UNKNOWN " + std::string(107 - 16, 'x') + "\r\n";
  const wholeCase cases[] = {
      {"v1 TCP4", text("PROXY TCP4 192.0.2.7 198.51.100.1 51000 443\r\n"), "192.0.2.7:51000"},
      {"v1 TCP6", text("PROXY TCP6 2001:db8::9 2001:db8::1 51000 443\r\n"), "[2001:db8::9]:51000"},
      {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), ""},
      {"v1 UNKNOWN with addresses", text("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), ""},
      {"v1 UNKNOWN of 107 bytes", text(longUnknown), ""},
      {"v1 largest ports", text("PROXY TCP4 1.2.3.4 5.6.7.8 65535 0\r\n"), "1.2.3.4:65535"},
      {"v2 PROXY inet", binary(0x21, 0x11, inet), "192.0.2.7:51000"},
      {"v2 PROXY inet6", binary(0x21, 0x21, inet6), "[2001:db8::9]:51000"},
      {"v2 PROXY inet with a TLV", binary(0x21, 0x11, inet + tlv), "192.0.2.7:51000"},
      {"v2 LOCAL", binary(0x20, 0x00, {}), ""},
      {"v2 LOCAL with addresses", binary(0x20, 0x11, inet), ""},
      {"v2 PROXY unspecified family", binary(0x21, 0x00, {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What follows the header is the connection's own and is not read.
    const bytes withRequest = c.header + text("GET /latency HTTP/1.1\r\n");
    // The reader sees the header and request bytes in one buffer, so `length` has to come from the
    // header's own framing and not from the buffer's size.
    const auto h = readProxyHeader(withRequest);
    ASSERT_EQ(h.is, state::done) << h.error;
    EXPECT_EQ(h.length, c.header.size());
    if (*c.source == '\0') {
      EXPECT_FALSE(h.source.has_value());
    } else {
      // An assertion that ends the test, because the lines below dereference the optional.
      ASSERT_TRUE(h.source.has_value());
      // IPv6 text goes in brackets so that the port's colon stands apart from the address. In
      // `inet6` the port bytes 0xC7 0x38 are 199 * 256 + 56 = 51000, giving "[2001:db8::9]:51000".
      std::string got = h.source->address().is_v6() ? "[" + h.source->address().to_string() + "]"
                                                    : h.source->address().to_string();
      EXPECT_EQ(got + ":" + std::to_string(h.source->port()), c.source);
    }
    // Every prefix asks for more, never past the header's end, so that a
    // reader taking exactly what is asked never reads into the request.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      const auto part = readProxyHeader(std::span(c.header).first(n));
      ASSERT_EQ(part.is, state::more) << "after " << n << " bytes: " << part.error;
      // Strictly more than is already there: a reader told to read up to `n` when it holds `n`
      // bytes would make no progress.
      EXPECT_GT(part.length, n);
      EXPECT_LE(part.length, c.header.size()) << "after " << n << " bytes";
    }
  }
}

struct badCase {
  const char* name;
  bytes header;
};

TEST(ProxyHeader, RefusesWhatIsNotAWholeValidHeader) {
  // `binary` writes 11 as the length of this body, so the header is complete as framed and must be
  // refused for holding too few address bytes, not answered with a request for more.
  bytes shortInet = inet;
  shortInet.pop_back();
  // The body alone is as long as the limit, and the signature, two type bytes and length field put
  // 16 more bytes in front of it.
  bytes huge(proxyBinaryLimit, 0);
  const badCase cases[] = {
      {"a plain request", text("GET / HTTP/1.1\r\n\r\n")},
      {"a TLS hello", {0x16, 0x03, 0x01, 0x02, 0x00}},
      {"lower case", text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"no CR", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n")},
      {"a CR inside", text("PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n")},
      {"longer than 107 bytes", text("PROXY UNKNOWN " + std::string(107, 'x') + "\r\n")},
      {"unknown protocol", text("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"TCP4 with IPv6", text("PROXY TCP4 ::1 ::2 1 2\r\n")},
      {"TCP6 with IPv4", text("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"a field missing", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n")},
      {"a field too many", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n")},
      {"two spaces", text("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n")},
      {"a port too large", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n")},
      {"a leading zero", text("PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n")},
      {"a signed port", text("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n")},
      {"a name for an address", text("PROXY TCP4 localhost 5.6.7.8 1 2\r\n")},
      {"v2 signature wrong", [] { auto b = binary(0x21, 0x11, inet); b[11] = 0x0B; return b; }()},
      {"v2 version 1", binary(0x11, 0x11, inet)},
      {"v2 version 3", binary(0x31, 0x11, inet)},
      {"v2 unknown command", binary(0x22, 0x11, inet)},
      {"v2 datagrams", binary(0x21, 0x12, inet)},
      {"v2 unix sockets", binary(0x21, 0x31, bytes(216, 0))},
      {"v2 inet too short", binary(0x21, 0x11, shortInet)},
      {"v2 inet6 holding inet", binary(0x21, 0x21, inet)},
      {"v2 past the length bound", binary(0x21, 0x11, huge)},
  };
  // Each input must come back as invalid at once. An answer of "more" would fail here, even for
  // the five-byte TLS hello, whose first byte 0x16 already fits neither 'P' nor the 0x0D of the
  // signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = readProxyHeader(c.header);
    EXPECT_EQ(h.is, state::invalid);
    EXPECT_FALSE(h.error.empty());
  }
}

TEST(AddressBlock, HoldsTheAddressesOfItsPrefix) {
  struct row {
    const char* block;
    const char* address;
    bool inside;
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.255", true}, {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},      {"0.0.0.0/0", "::1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true}, {"fd00::/8", "fdab::1", true},
      {"fd00::/8", "fe80::1", false},          {"::1", "::1", true},
      {"2001:db8::/127", "2001:db8::1", true}, {"2001:db8::/127", "2001:db8::2", false},
      {"::/0", "127.0.0.1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.block) + " " + r.address);
    const auto block = addressBlock::parse(r.block);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->contains(boost::asio::ip::make_address(r.address)), r.inside);
  }
  for (const char* wrong : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.1/8", "fd00::1/8",
                            "10.0.0/8", "10.0.0.0/08x", "example.com/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(addressBlock::parse(wrong).has_value()) << wrong;
  }
}

}  // namespace
}  // namespace kst::server
