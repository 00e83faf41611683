// What the client decides before any I/O: the route of a request (direct, an
// absolute-form proxy or a CONNECT tunnel; hosts and ports) and the bytes of
// the heads it writes.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "speedtest/http/request_head.hpp"
#include "speedtest/http/route.hpp"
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
    std::string authorization;
  };
  const std::vector<tc> cases{
      {"http://svc.example/x", "", false, "svc.example:80", "svc.example 80", false, false, ""},
      {"https://svc.example/x", "", true, "svc.example:443", "svc.example 443", false, false, ""},
      {"HTTPS://svc.example:8443/x", "", true, "svc.example:8443", "svc.example 8443", false, false, ""},
      {"http://[::1]:8080/x", "", false, "[::1]:8080", "::1 8080", false, false, ""},
      {"http://svc.example/x", "http://proxy.example:3128", false, "svc.example:80", "proxy.example 3128", true, false, ""},
      {"https://svc.example/x", "http://u:p@proxy.example", true, "svc.example:443", "proxy.example 80", true, true,
       "Basic dTpw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy);
    const auto r = routeOf(c.url, c.proxy.empty() ? proxyFunc{} : alwaysVia(c.proxy));
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ(r.authority, c.authority);
    EXPECT_EQ(r.dialHost + " " + r.dialPort, c.dial);
    EXPECT_EQ(r.viaProxy, c.viaProxy);
    EXPECT_EQ(r.tunnel, c.tunnel);
    EXPECT_EQ(r.proxyAuthorization, c.authorization);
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
}

TEST(RequestHead, WritesOriginOrAbsoluteFormAndOnlyItsOwnFraming) {
  const std::vector<header> given{{"User-Agent", "ua"}, {"X-Speedtest-Phase", "measure"}};
  const std::vector<header> ownHost{{"host", "elsewhere.example"}};
  struct tc {
    const char* name;
    std::string method;
    std::string url;
    std::string proxy;
    std::span<const header> headers;
    std::optional<std::uint64_t> length;
    std::string head;
  };
  const std::vector<tc> cases{
      {"origin form", "GET", "http://svc.example:8080/base/down?bytes=65536#frag", "", given, {},
       "GET /base/down?bytes=65536 HTTP/1.1\r\nHost: svc.example:8080\r\nUser-Agent: ua\r\n"
       "X-Speedtest-Phase: measure\r\n\r\n"},
      {"empty path", "GET", "http://svc.example", "", {}, {}, "GET / HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
      {"upload", "POST", "https://svc.example/upload", "", {}, 0,
       "POST /upload HTTP/1.1\r\nHost: svc.example\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form for a proxy", "GET", "http://user:pw@svc.example/latency", "http://a:b@proxy.example", {}, {},
       "GET http://svc.example/latency HTTP/1.1\r\nHost: svc.example\r\nProxy-Authorization: Basic YTpi\r\n\r\n"},
      {"origin form inside a tunnel", "GET", "https://svc.example/latency", "http://a:b@proxy.example", {}, {},
       "GET /latency HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
      {"the caller's Host replaces ours", "GET", "http://svc.example/x", "", ownHost, {},
       "GET /x HTTP/1.1\r\nhost: elsewhere.example\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = boost::urls::parse_uri(c.url).value();
    const auto r = routeOf(c.url, c.proxy.empty() ? proxyFunc{} : alwaysVia(c.proxy));
    EXPECT_EQ(requestHead(c.method, u, c.headers, r, c.length), c.head);
  }
  const auto tunnelled = routeOf("https://[::1]:8443/x", alwaysVia("http://a:b@proxy.example"));
  EXPECT_EQ(connectHead(tunnelled), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic YTpi\r\n\r\n");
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
