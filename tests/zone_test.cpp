// IPv6 zone identifiers in the service URL (RFC 6874): taken out of the text
// before Boost.URL reads it, carried by the route to the dial, and never
// written into a request.
#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request_head.hpp"
#include "http/route.hpp"
#include "http/zone.hpp"
#include "http/zone_errors.hpp"
#include "support/client_rig.hpp"

namespace kst {
namespace {

TEST(SplitZone, TakesTheZoneOutOfTheText) {
  struct tc {
    std::string url;
    std::string text;  // the URL without its zone
    std::string zone;
  };
  const std::vector<tc> cases{
      {"http://[fe80::1%25eth0]:8080", "http://[fe80::1]:8080", "eth0"},
      {"HTTPS://[FE80::A:B%25wlp2s0]/base/", "HTTPS://[FE80::A:B]/base/", "wlp2s0"},
      {"http://[febf::1%25en-1.x_y~z]", "http://[febf::1]", "en-1.x_y~z"},
      // The zone is percent-decoded: "%2D" is "-", and "%2537" the index 37.
      {"http://[fe80::1%25en%2D1]:80", "http://[fe80::1]:80", "en-1"},
      {"http://[fe80::1%2537]:80", "http://[fe80::1]:80", "37"},
      // No "%" inside the brackets: nothing to take, whatever else the text holds.
      {"http://[fe80::1]:8080/a%25b", "http://[fe80::1]:8080/a%25b", ""},
      {"http://svc.example/%25x", "http://svc.example/%25x", ""},
      {"http://svc.example/[x%y]", "http://svc.example/[x%y]", ""},
      {"not a url", "not a url", ""},
      {"http://[fe80::1", "http://[fe80::1", ""},
      // An address that does not parse keeps nothing back from the parser.
      {"http://[fe80:::1%25eth0]", "http://[fe80:::1]", "eth0"},
  };
  for (const auto& c : cases) {
    const auto [split, err] = splitZone(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.message();
    EXPECT_EQ(split.text, c.text) << c.url;
    EXPECT_EQ(split.zone, c.zone) << c.url;
  }
}

TEST(SplitZone, SaysWhatIsWrongWithAZone) {
  struct tc {
    std::string url;
    error want;
  };
  const std::vector<tc> cases{
      // RFC 6874 encodes the separator: a bare "%" is refused, not guessed at.
      {"http://[fe80::1%eth0]:8080", errZoneNotEncoded},
      {"http://[fe80::1%2]:8080", errZoneNotEncoded},
      {"http://[fe80::1%2Eeth0]", errZoneNotEncoded},
      {"http://[fe80::1%]", errZoneNotEncoded},
      {"http://[fe80::1%25]:8080", errZoneEmpty},
      {"http://[fe80::1%25eth:0]", errZoneInvalid},
      {"http://[fe80::1%25eth%2]", errZoneInvalid},
      // Escapes of what no interface name holds, and would break a failure line.
      {"http://[fe80::1%25eth%000]", errZoneInvalid},
      {"http://[fe80::1%25eth%0A]", errZoneInvalid},
      {"http://[fe80::1%25a%2Fb]", errZoneInvalid},
      {"http://[fe80::1%25a%20b]", errZoneInvalid},
      {"http://[fe80::1%25a%C3%A9]", errZoneInvalid},
      {"http://[fe80::1%25eth!]", errZoneInvalid},
      {"http://[2001:db8::1%25eth0]", errZoneNotLinkLocal},
      {"http://[::1%25lo]", errZoneNotLinkLocal},
      {"http://[fec0::1%25eth0]", errZoneNotLinkLocal},
      {"http://[fe7f::1%25eth0]", errZoneNotLinkLocal},
      {"http://[::ffff:169.254.0.1%25eth0]", errZoneNotLinkLocal},
  };
  for (const auto& c : cases) {
    const auto [split, err] = splitZone(c.url);
    EXPECT_EQ(err, c.want) << c.url << ": " << err.message();
  }
}

TEST(ParseZonedUrl, CarriesTheZoneBesideTheUrl) {
  const auto [zoned, err] = parseZonedUrl("http://[fe80::1%25eth0]:8080/base");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->url.buffer(), "http://[fe80::1]:8080/base");
  EXPECT_EQ(zoned->url.host_address(), "fe80::1");
  EXPECT_EQ(zoned->zone, "eth0");

  // A text that is no URL is none, without a zone's error.
  for (const char* none : {"http://[fe80:::1%25eth0]", "http://[fe80::1%25eth0", "://[fe80::1%25a]"}) {
    const auto [url, noErr] = parseZonedUrl(none);
    EXPECT_FALSE(url) << none;
    EXPECT_FALSE(noErr) << none << ": " << noErr.message();
  }
  // Brackets that hold no IPv6 address have no link.
  EXPECT_EQ(parseZonedUrl("http://[v1.x%25eth0]/").second, errZoneNotLinkLocal);
  EXPECT_EQ(parseZonedUrl("http://[fe80::1%eth0]/").second, errZoneNotEncoded);
}

TEST(ScopeIdOf, ANameOrAnIndexOfAnInterface) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u) << "every network namespace has lo";
  EXPECT_EQ(scopeIdOf("lo"), std::pair(lo, error{}));
  EXPECT_EQ(scopeIdOf(std::to_string(lo)), std::pair(lo, error{}));
  EXPECT_EQ(scopeIdOf("0" + std::to_string(lo)), std::pair(lo, error{}));
  for (const char* unknown : {"kst-none0", "0", "4000000000", "99999999999999999999", "", "lo0",
                                    "a-name-longer-than-any-interface"}) {
    const auto [index, err] = scopeIdOf(unknown);
    EXPECT_EQ(index, 0u) << unknown;
    EXPECT_EQ(err.message(), "unknown network interface \"" + std::string(unknown) + "\"");
  }
}

route zonedRoute(const std::string& url, const proxyFunc& proxy = {}) {
  const auto [zoned, zerr] = parseZonedUrl(url);
  EXPECT_TRUE(zoned) << url << ": " << zerr.message();
  auto [r, err] = routeFor(zoned->url, proxy, zoned->zone);
  EXPECT_FALSE(err) << url << ": " << err.message();
  return r;
}

// The zone goes to the dial only: the route's host, the TLS name and the
// request's Host header are the address alone (RFC 6874, section 4), and a
// proxy is never asked.
TEST(ZonedRoute, DialsWithTheZoneAndNamesTheHostWithout) {
  const proxyFunc proxy = testing::alwaysVia("http://proxy.example:3128");
  const route r = zonedRoute("https://[fe80::1%25eth0]:8443/base", proxy);
  EXPECT_TRUE(r.tls);
  EXPECT_FALSE(r.viaProxy);
  EXPECT_EQ(r.host, "fe80::1");
  EXPECT_EQ(r.zone, "eth0");
  EXPECT_EQ(r.dialHost, "fe80::1%eth0");
  EXPECT_EQ(r.dialPort, "8443");
  EXPECT_EQ(r.authority, "[fe80::1]:8443");
  // Connections to the same address on another link are not interchangeable.
  EXPECT_NE(r.key(), zonedRoute("https://[fe80::1%25eth1]:8443/base").key());
  EXPECT_NE(r.key(), zonedRoute("https://[fe80::1]:8443/base").key());
  EXPECT_EQ(r.key(), zonedRoute("https://[fe80::1%25eth0]:8443/other").key());

  // A zone given for a host that is no IPv6 address has no link to name.
  const auto name = boost::urls::parse_uri("http://svc.example/").value();
  EXPECT_EQ(routeFor(name, {}, "eth0").second, errZoneNotLinkLocal);
}

TEST(ZonedRoute, TheHostHeaderHasNoZone) {
  struct tc {
    std::string url;
    std::string head;
  };
  const std::vector<tc> cases{
      {"http://[fe80::1%25eth0]:8080/down?bytes=1", "GET /down?bytes=1 HTTP/1.1\r\nHost: [fe80::1]:8080\r\n\r\n"},
      {"https://[FE80::AB%25en%2D1]/base/up", "GET /base/up HTTP/1.1\r\nHost: [FE80::AB]\r\n\r\n"},
      {"http://[fe80::1%257]", "GET / HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto [zoned, err] = parseZonedUrl(c.url);
    ASSERT_TRUE(zoned) << c.url << ": " << err.message();
    const auto [r, rerr] = routeFor(zoned->url, {}, zoned->zone);
    ASSERT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(requestHead("GET", zoned->url, {}, r, std::nullopt), c.head) << c.url;
  }
}

}  // namespace
}  // namespace kst
