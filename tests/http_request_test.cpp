// What the client decides before any I/O: the route of a request (direct, an
// absolute-form proxy or a CONNECT tunnel, a proxy in the clear or over TLS;
// hosts and ports) and the base64 of proxy credentials. The heads it writes
// are tested in http_stream_test.cpp.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "http/client_errors.hpp"
#include "http/route.hpp"
#include "support/client_rig.hpp"

namespace kst {
namespace {

using testing::alwaysVia;

route routeOf(const std::string& url, const proxyFunc& proxy = {}) {
  auto [r, err] = routeFor(boost::urls::parse_uri(url).value(), proxy);
  EXPECT_FALSE(err) << url << ": " << err.message();
  return r;
}

TEST(Route, ChoosesHostsPortsAndTunnels) {
  struct tc {
    std::string url;
    std::string proxy;
    bool tls;
    std::string authority;  // of the service
    std::string dial;       // where the TCP connection goes
    bool viaProxy;
    bool tunnel;
    bool proxyTls;
    std::string authorization;
  };
  const std::vector<tc> cases{
      {"http://svc.example/x", "", false, "svc.example:80", "svc.example 80", false, false, false, ""},
      {"https://svc.example/x", "", true, "svc.example:443", "svc.example 443", false, false, false, ""},
      {"HTTPS://svc.example:8443/x", "", true, "svc.example:8443", "svc.example 8443", false, false, false, ""},
      {"http://[::1]:8080/x", "", false, "[::1]:8080", "::1 8080", false, false, false, ""},
      {"http://svc.example/x", "http://proxy.example:3128", false, "svc.example:80", "proxy.example 3128", true, false,
       false, ""},
      {"https://svc.example/x", "http://u:p@proxy.example", true, "svc.example:443", "proxy.example 80", true, true,
       false, "Basic dTpw"},
      // An https proxy: TLS with it first; its port is 443 unless given.
      {"http://svc.example/x", "https://u:p@proxy.example", false, "svc.example:80", "proxy.example 443", true, false,
       true, "Basic dTpw"},
      {"https://svc.example/x", "HTTPS://proxy.example:8443", true, "svc.example:443", "proxy.example 8443", true, true,
       true, ""},
      {"https://svc.example/x", "https://[::1]", true, "svc.example:443", "::1 443", true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy);
    const auto r = routeOf(c.url, c.proxy.empty() ? proxyFunc{} : alwaysVia(c.proxy));
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ(r.authority, c.authority);
    EXPECT_EQ(r.dialHost + " " + r.dialPort, c.dial);
    EXPECT_EQ(r.viaProxy, c.viaProxy);
    EXPECT_EQ(r.tunnel, c.tunnel);
    EXPECT_EQ(r.proxyTls, c.proxyTls);
    EXPECT_EQ(r.proxyAuthorization, c.authorization);
  }
  // A connection to a proxy in the clear never serves requests meant for one
  // over TLS, nor the other way round.
  for (const std::string url : {"http://svc.example/x", "https://svc.example/x"}) {
    EXPECT_NE(routeOf(url, alwaysVia("http://proxy.example:443")).key(),
              routeOf(url, alwaysVia("https://proxy.example:443")).key())
        << url;
  }
}

TEST(Route, RefusesWhatItCannotReach) {
  struct tc {
    const char* url;
    const char* says;
  };
  for (const auto& [url, says] : {
           tc{"ftp://svc.example/x", "unsupported URL scheme \"ftp\""},
           tc{"https:///x", "URL has no host"},  // Boost.URL parses it
           tc{"http://svc.example:65536/x", "invalid port \"65536\""},
           tc{"http://svc.example:0/x", "invalid port \"0\""},
       }) {
    auto [r, err] = routeFor(boost::urls::parse_uri(url).value(), {});
    EXPECT_EQ(err.message(), says) << url;
  }
  EXPECT_TRUE(routeFor(boost::urls::parse_uri("https:///x").value(), {}).second.is(errUrlNoHost));
}

TEST(Base64, Rfc4648Vectors) {
  struct tc {
    const char* in;
    const char* out;
  };
  for (const auto& [in, out] : {tc{"", ""}, tc{"f", "Zg=="}, tc{"fo", "Zm8="}, tc{"foo", "Zm9v"}, tc{"foob", "Zm9vYg=="},
                                tc{"fooba", "Zm9vYmE="}, tc{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64(in), out) << in;
  }
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace kst
