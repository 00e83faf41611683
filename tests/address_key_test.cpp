// The key the service's per-client limit counts by: one IPv4 address, the
// same address mapped into IPv6, or a whole IPv6 prefix: a /56 by default,
// which one site commonly holds, or a /64 when asked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "client_key.hpp"

namespace kst::server {
namespace {

TEST(AddressKey, GroupsAnIPv6PrefixAndAMappedIPv4WithItsAddress) {
  struct tc {
    const char* a;
    const char* b;
    bool same;
    unsigned bits = 64;
  };
  const std::vector<tc> cases{
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      // By default a client is its /56: its /64s count as one.
      {"2001:db8:1:2::1", "2001:db8:1:3::1", true, clientPrefixBits},
      {"2001:db8:1:2::1", "2001:db8:1:ff::1", true, clientPrefixBits},
      {"2001:db8:1:2::1", "2001:db8:1:102::1", false, clientPrefixBits},
      // An IPv4 address is never counted with the IPv6 addresses that begin
      // with the same bytes.
      {"192.0.2.7", "c000:207::1", false},
      {"::1", "::2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    const auto a = addressKey(boost::asio::ip::make_address(c.a), c.bits);
    const auto b = addressKey(boost::asio::ip::make_address(c.b), c.bits);
    EXPECT_EQ(a == b, c.same);
  }
}

}  // namespace
}  // namespace kst::server
