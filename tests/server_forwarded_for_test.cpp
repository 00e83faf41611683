// The client a reverse proxy names in Forwarded or X-Forwarded-For: read
// from the right past the trusted proxies, never further, and nothing when
// the nearest untrusted hop is hidden or the field is malformed.
#include <string>

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "forwarded_for.hpp"

namespace kst::server {
namespace {

const addressBlock trusted[] = {*addressBlock::parse("127.0.0.1"), *addressBlock::parse("10.0.0.0/8"),
                                *addressBlock::parse("fd00::/8")};

TEST(ForwardedFor, NamesTheNearestUntrustedHop) {
  const struct {
    const char* forwarded;
    const char* xForwardedFor;
    const char* client;  // "" when none
  } cases[] = {
      {"", "", ""},
      {"", "203.0.113.7", "203.0.113.7"},
      {"", "203.0.113.7, 10.1.1.1", "203.0.113.7"},
      {"", " 198.51.100.1 ,203.0.113.7,10.1.1.1,127.0.0.1", "203.0.113.7"},  // spoofed left part skipped
      {"", "2001:db8::7", "2001:db8::7"},
      {"", "[2001:db8::7]:4711, fd00::1", "2001:db8::7"},
      {"", "203.0.113.7:4711", "203.0.113.7"},
      {"", "10.2.2.2, 127.0.0.1", "10.2.2.2"},  // only proxies: the farthest
      {"", "unknown", ""},
      {"", "203.0.113.7, garbage", ""},
      {"for=203.0.113.7", "198.51.100.1", "203.0.113.7"},  // Forwarded first
      {"For=\"203.0.113.7:4711\";proto=http", "", "203.0.113.7"},
      {"for=\"[2001:db8::7]:4711\"", "", "2001:db8::7"},
      {"for=198.51.100.1, for=203.0.113.7;by=10.0.0.1, for=10.3.3.3", "", "203.0.113.7"},
      {"proto=https;for=203.0.113.7;host=example.com", "", "203.0.113.7"},
      {"for=unknown, for=10.3.3.3", "", ""},
      {"for=_hidden", "", ""},
      {"by=10.0.0.1", "", ""},                     // an element without for=
      {"for=\"203.0.113.7, for=1.2.3.4", "", ""},  // a quote left open
      {"for", "", ""},
      {"for=\"a,b\", for=203.0.113.7", "", "203.0.113.7"},  // a comma within quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Forwarded: ") + c.forwarded + " / X-Forwarded-For: " + c.xForwardedFor);
    const auto got = forwardedClient(c.forwarded, c.xForwardedFor, trusted);
    EXPECT_EQ(got ? got->to_string() : std::string(), c.client);
  }
}

TEST(ForwardedFor, JoinsRepeatedFieldsAndWritesTheClientForTheLog) {
  boost::beast::http::fields fields;
  fields.insert("X-Forwarded-For", "198.51.100.1");
  fields.insert("X-Forwarded-For", "2001:db8::7, 127.0.0.1");
  EXPECT_EQ(forwardedClientText(fields, trusted), "[2001:db8::7]");
  fields.insert(boost::beast::http::field::forwarded, "for=203.0.113.9");
  EXPECT_EQ(forwardedClientText(fields, trusted), "203.0.113.9");
  EXPECT_EQ(forwardedClientText(boost::beast::http::fields{}, trusted), "");

  for (const auto& [peer, address] : {std::pair{"127.0.0.1:4000", "127.0.0.1"},
                                      std::pair{"[::1]:4000", "::1"}}) {
    const auto got = addressOfPeer(peer);
    ASSERT_TRUE(got.has_value()) << peer;
    EXPECT_EQ(got->to_string(), address);
  }
}

}  // namespace
}  // namespace kst::server
