// The environment proxy rule as a pure function of its settings, the
// process-wide rule's single reading of the environment, and the run's one
// route to the service with the answers read from it.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "main/config.hpp"
#include "main/proxy.hpp"
#include "http/absolute_url.hpp"
#include "http/route.hpp"
#include "speedtest/service_route.hpp"
#include "support/env_guard.hpp"

namespace kst {
namespace {

namespace urls = boost::urls;
using testing::envGuard;

// What the rule says about a request, as text: the proxy URL, "direct", or
// "error".
std::string ask(const proxyFunc& rule, const std::string& request) {
  auto parsed = parseAbsoluteUrl(request);
  EXPECT_TRUE(parsed) << request;
  if (!parsed) return "unparsable request";
  const proxyChoice choice = rule(*parsed);
  if (choice.err) return "error";
  return choice.proxy ? std::string(choice.proxy->buffer()) : "direct";
}

TEST(ProxyRule, ProxyValues) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"https://proxy.example", "https://proxy.example"},
      {"HTTP://Proxy.Example:3128/", "HTTP://Proxy.Example:3128/"},
      // No scheme or no host: read again as http.
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example", "http://proxy.example"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
      // A name that begins with a dotted quad is a name, with or without scheme.
      {"http://10.0.0.1.nip.io:3128", "http://10.0.0.1.nip.io:3128"},
      {"10.0.0.1.nip.io:3128", "http://10.0.0.1.nip.io:3128"},
      {"10.0.0.1.nip.io", "http://10.0.0.1.nip.io"},
      {"user:pw@proxy.example:8080", "http://user:pw@proxy.example:8080"},
      // Other schemes are passed on for the client to refuse.
      {"socks5://proxy.example:1080", "socks5://proxy.example:1080"},
      {"foo:bar", "foo:bar"},
      // Unparsable either way, or unset: as if empty.
      {"", "direct"},
      {"http://pro xy.example", "direct"},
      {"pro xy.example", "direct"},
      {"\xff\xfe", "direct"},
      {"%zz", "direct"},
  };
  for (const auto& c : cases) {
    proxySettings s;
    s.httpsProxy = c.value;
    EXPECT_EQ(ask(proxyRule(s), "https://svc.example/"), c.want) << '"' << c.value << '"';
  }
}

TEST(ProxyRule, SchemeChoosesProxyAndCgiRefusesHttp) {
  const std::string h = "http://h.example:1", s = "http://s.example:2";
  const struct {
    proxySettings settings;
    const char* request;
    std::string want;
  } cases[] = {
      {{h, s, "", false}, "http://svc.example/", h},
      {{h, s, "", false}, "HTTP://svc.example/", h},
      {{h, s, "", false}, "https://svc.example/", s},
      {{h, s, "", false}, "ftp://svc.example/", "direct"},
      {{h, s, "", false}, "wss://svc.example/", "direct"},
      {{h, "", "", false}, "https://svc.example/", "direct"},
      {{"", s, "", false}, "http://svc.example/", "direct"},
      // CGI: HTTP_PROXY may come from a request header, so it is refused,
      // before the exclusion list and the loopback clause are looked at.
      {{h, s, "", true}, "http://svc.example/", "error"},
      {{h, s, "*", true}, "http://svc.example/", "error"},
      {{h, s, "", true}, "http://localhost/", "error"},
      {{h, s, "", true}, "https://svc.example/", s},
      {{"", s, "", true}, "http://svc.example/", "direct"},
      {{"http://bad host", s, "", true}, "http://svc.example/", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(proxyRule(c.settings), c.request), c.want)
        << c.request << " http=" << c.settings.httpProxy << " cgi=" << c.settings.cgi;
  }

  proxySettings cgi{h, s, "", true};
  auto choice = proxyRule(cgi)(urls::parse_uri("http://svc.example/").value());
  EXPECT_TRUE(choice.err.is(errProxyInCgi));
  EXPECT_FALSE(choice.proxy);
}

TEST(ProxyRule, ExclusionList) {
  const struct {
    const char* noProxy;
    const char* request;
    bool direct;
  } cases[] = {
      {"", "https://svc.example/", false},
      // Localhost and loopback always go direct.
      {"", "https://localhost/", true},
      {"", "https://LocalHost:8443/", true},
      {"", "http://127.0.0.1/", true},
      {"", "http://127.200.3.4:8080/", true},
      {"", "http://[::1]:8080/", true},
      {"", "http://[::ffff:127.0.0.1]/", true},
      {"", "http://localhost.example/", false},
      // So do the names under .localhost (RFC 6761), which the dial takes to loopback.
      {"", "http://speed.localhost:8080/", true},
      {"", "http://a.b.LocalHost./", true},
      {"", "http://mylocalhost/", false},
      {"", "http://localhost-proxy.example/", false},
      {"", "http://128.0.0.1/", false},
      {"", "http://[::2]/", false},
      // Link-local addresses only mean something on a link of this machine,
      // which a proxy cannot reach: direct too.
      {"", "http://[fe80::1]:8080/", true},
      {"", "http://[FEBF::ab]/", true},
      {"", "http://169.254.0.1/", true},
      {"", "http://[::ffff:169.254.9.9]/", true},
      {"", "http://[fec0::1]/", false},
      {"", "http://[fe7f::1]/", false},
      {"", "http://169.253.0.1/", false},
      {"", "http://169.255.0.1/", false},
      // "*" alone excludes everything.
      {"*", "https://svc.example/", true},
      {" * ", "http://10.0.0.1:8080/", true},
      {"other.example,*", "https://svc.example/", true},
      {"*svc.example", "https://svc.example/", false},
      // A name excludes itself and the names below it.
      {"svc.example", "https://svc.example/", true},
      {"svc.example", "https://a.b.svc.example/", true},
      {"svc.example", "https://xsvc.example/", false},
      {"svc.example", "https://svc.example.org/", false},
      {"svc.example", "https://example/", false},
      // A leading "." or "*." excludes only the names below it.
      {".svc.example", "https://svc.example/", false},
      {".svc.example", "https://a.svc.example/", true},
      {"*.svc.example", "https://svc.example/", false},
      {"*.svc.example", "https://a.svc.example/", true},
      // Letter case and spaces do not matter.
      {"SVC.Example", "https://a.Svc.EXAMPLE/", true},
      {" other.example ,\tsvc.example ", "https://svc.example/", true},
      // An entry with a port matches only that port; a URL without one has
      // its scheme's default.
      {"svc.example:8443", "https://svc.example:8443/", true},
      {"svc.example:8443", "https://svc.example/", false},
      {"svc.example:443", "https://svc.example/", true},
      {"svc.example:443", "http://svc.example/", false},
      {"svc.example:80", "http://svc.example/", true},
      {"svc.example:80", "http://svc.example:8080/", false},
      {"svc.example:443", "https://svc.example:99999/", false},
      {"svc.example", "https://svc.example:99999/", true},
      // IP addresses, with and without a port.
      {"10.1.2.3", "http://10.1.2.3/", true},
      {"10.1.2.3", "http://10.1.2.4/", false},
      {"10.1.2.3:8080", "http://10.1.2.3:8080/", true},
      {"10.1.2.3:8080", "http://10.1.2.3/", false},
      {"10.1.2.3", "http://[::ffff:10.1.2.3]/", true},
      {"2001:db8::1", "http://[2001:db8::1]/", true},
      {"2001:DB8::1", "http://[2001:db8:0:0::1]/", true},
      {"2001:db8::1", "http://[2001:db8::2]/", false},
      {"[2001:db8::1]", "http://[2001:db8::1]/", true},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443/", true},
      {"[2001:db8::1]:8443", "https://[2001:db8::1]/", false},
      // A name never matches an address, nor an IPvFuture literal.
      {"2.3.4", "http://1.2.3.4/", false},
      {"x", "http://[v1.x]/", false},
      {"v1.x", "http://[v1.x]/", false},
      {"*", "http://[v1.x]/", true},
      // CIDR ranges, v4 and v6.
      {"10.0.0.0/8", "http://10.200.0.1/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://[::ffff:10.9.9.9]/", true},
      {"::ffff:10.0.0.0/104", "http://10.9.9.9/", true},
      {"192.168.1.0/25", "http://192.168.1.127/", true},
      {"192.168.1.0/25", "http://192.168.1.128/", false},
      {"192.168.1.77/32", "http://192.168.1.77/", true},
      {"0.0.0.0/0", "http://203.0.113.9/", true},
      {"0.0.0.0/0", "http://[2001:db8::1]/", false},
      {"0.0.0.0/0", "http://svc.example/", false},
      {"2001:db8::/32", "http://[2001:db8:ffff::1]/", true},
      {"2001:db8::/32", "http://[2001:db9::1]/", false},
      {"::/0", "http://10.0.0.1/", false},
      // A mapped range shorter than the mapping holds IPv6 addresses only.
      {"::ffff:10.0.0.0/14", "http://[::f9ff:10.1.2.3]/", true},
      {"::ffff:0:0/95", "http://[::fffe:1:2]/", true},
      {"::ffff:0:0/95", "http://10.0.0.1/", false},
      {"2001:db8::/127", "http://[2001:db8::1]/", true},
      {"2001:db8::/127", "http://[2001:db8::2]/", false},
      // Entries that parse as nothing are ignored; the others still count.
      {",, ,\t,", "https://svc.example/", false},
      {"10.0.0.0/33", "http://10.0.0.1/", false},
      {"10.0.0.0/", "http://10.0.0.1/", false},
      {"/8", "http://10.0.0.1/", false},
      {"10.0.0.0/8:80", "http://10.0.0.1/", false},
      {":443", "https://svc.example/", false},
      {".", "https://svc.example/", false},
      {"*.", "https://svc.example/", false},
      {"[2001:db8::1", "http://[2001:db8::1]/", false},
      {"[svc.example]:443", "https://svc.example/", false},
      {"svc.example:99999", "https://svc.example:99999/", false},
      {"svc.example:https", "https://svc.example/", false},
      {"10.0.0.0/33, :80, svc.example:x, ., *., svc.example", "https://svc.example/", true},
  };
  for (const auto& c : cases) {
    proxySettings s{"http://h.example:1", "http://s.example:2", c.noProxy, false};
    const std::string got = ask(proxyRule(s), c.request);
    EXPECT_EQ(got == "direct", c.direct) << "NO_PROXY=\"" << c.noProxy << "\" " << c.request
                                         << " -> " << got;
  }
}

TEST(ProxySettingsFromEnv, UpperCaseFirstEachOnlyWhenNonEmpty) {
  envGuard env{{"HTTP_PROXY", "http://upper.example"}, {"http_proxy", "http://lower.example"},
               {"HTTPS_PROXY", ""}, {"https_proxy", "http://lower-s.example"},
               {"NO_PROXY", std::nullopt}, {"no_proxy", "svc.example"},
               {"REQUEST_METHOD", ""}};
  proxySettings s = proxySettingsFromEnv();
  EXPECT_EQ(s.httpProxy, "http://upper.example");
  EXPECT_EQ(s.httpsProxy, "http://lower-s.example");
  EXPECT_EQ(s.noProxy, "svc.example");
  EXPECT_FALSE(s.cgi);

  env.set("REQUEST_METHOD", "GET");
  EXPECT_TRUE(proxySettingsFromEnv().cgi);
}

TEST(EnvironmentProxy, ReadsTheEnvironmentOnce) {
  envGuard env{{"HTTPS_PROXY", "http://first.example:3128"}, {"https_proxy", std::nullopt},
               {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
  const proxyFunc rule = environmentProxy();
  // The first uses race each other; each sees the one reading.
  std::vector<std::string> answers(4);
  {
    std::vector<std::jthread> threads;
    for (auto& answer : answers) {
      threads.emplace_back([&rule, &answer] { answer = ask(rule, "https://svc.example/"); });
    }
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, "http://first.example:3128");

  env.set("HTTPS_PROXY", "http://second.example:3128");
  env.set("NO_PROXY", "*");
  EXPECT_EQ(ask(rule, "https://svc.example/"), "http://first.example:3128");
  EXPECT_EQ(ask(environmentProxy(), "https://svc.example/"), "http://first.example:3128");
}

// The run's three answers about its way to the service, all read from the
// one route of its base URL: whether a proxy may be in the way (the kernel's
// counts then measure no service), whether TLS is spoken (the trusted roots
// are then loaded), and whether the kernel's counts are scaled for TLS
// records (the service's own connection speaks TLS).
TEST(ServiceRoute, Answers) {
  auto fixed = [](proxyChoice choice) {
    return proxyFunc([choice](const urls::url_view&) { return choice; });
  };
  const std::string svc = "https://svc.example/base";
  struct tc {
    const char* name;
    std::string url;
    proxyFunc rule;
    bool viaProxy;
    bool speaksTls;
    bool tlsScaled;
  };
  const std::vector<tc> cases{
      {"no rule, https", svc, {}, false, true, true},
      {"no rule, http", "http://svc.example/base", {}, false, false, false},
      {"no rule, unparsable", "not a url", {}, false, false, false},
      {"no rule, empty", "", {}, false, false, false},
      {"no rule, no host", "https:/", {}, false, false, false},
      // The scheme's letter case changes nothing: the requests speak TLS.
      {"no rule, HTTPS", "HTTPS://x", {}, false, true, true},
      {"no rule, hTtPs with a path", "hTtPs://x/b", {}, false, true, true},
      {"no rule, HTTP", "HTTP://x", {}, false, false, false},
      {"no rule, a name after a dotted quad", "https://10.0.0.1.nip.io:8443", {}, false, true, true},
      {"no proxy named", svc, fixed({}), false, true, true},
      {"a proxy named", svc, fixed({urls::url("http://proxy.example:3128"), {}}), true, true, true},
      {"the rule failed", svc, fixed({std::nullopt, error("no rule")}), true, false, false},
      {"unparsable base URL", "not a url", fixed({}), true, false, false},
      {"a base URL the client cannot route", "ftp://svc.example", fixed({}), true, false, false},
      // The base URL is what the rule is asked about.
      {"excluded service", svc, proxyRule({"", "http://proxy.example:3128", "svc.example", false}), false, true, true},
      {"another service", "https://other.example/base",
       proxyRule({"", "http://proxy.example:3128", "svc.example", false}), true, true, true},
      {"no HTTP proxy set", "http://other.example/base",
       proxyRule({"", "http://proxy.example:3128", "svc.example", false}), false, false, false},
      // TLS with the proxy only: spoken, but the service's bytes are plain.
      {"http service through an https proxy", "http://svc.example/base",
       proxyRule({"https://proxy.example:3128", "", "", false}), true, true, false},
      {"http service through an http proxy", "http://svc.example/base",
       proxyRule({"http://proxy.example:3128", "", "", false}), true, false, false},
      // A host that begins with a dotted quad is a name, excluded by name, as
      // for the requests themselves.
      {"excluded by a dotted-quad name", "http://10.0.0.1.nip.io/base",
       proxyRule({"https://proxy.example:3128", "", "10.0.0.1.nip.io", false}), false, false, false},
      {"another dotted-quad name", "http://10.0.0.2.nip.io/base",
       proxyRule({"https://proxy.example:3128", "", "10.0.0.1.nip.io", false}), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg = defaultConfig();
    cfg.url = c.url;
    cfg.proxy = c.rule;
    const serviceRoute r = serviceRouteFor(cfg);
    EXPECT_EQ(viaProxy(r), c.viaProxy);
    EXPECT_EQ(speaksTls(r), c.speaksTls);
    EXPECT_EQ(tlsScaled(r), c.tlsScaled);
  }
}

// A base URL with a zone goes direct whatever the rule says, and the rule is
// not asked: the zone names a link of this machine. Its requests name the
// host without the zone.
TEST(ServiceRoute, AZoneGoesDirect) {
  auto asked = std::make_shared<int>(0);
  config cfg = defaultConfig();
  cfg.url = "https://[fe80::1%25lo]:8443/base";
  cfg.proxy = [asked](const urls::url_view&) {
    ++*asked;
    return proxyChoice{urls::url("http://proxy.example:3128"), {}};
  };
  const serviceRoute r = serviceRouteFor(cfg);
  EXPECT_EQ(*asked, 0);
  ASSERT_FALSE(r.to.second) << r.to.second.message();
  EXPECT_FALSE(viaProxy(r));
  EXPECT_TRUE(tlsScaled(r));
  EXPECT_EQ(r.to.first.dialHost, "fe80::1%lo");
  EXPECT_EQ(r.to.first.host, "fe80::1");
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.base->buffer(), "https://[fe80::1]:8443/base");
  EXPECT_EQ(requestUrl(*r.base, "/down", "bytes=1").buffer(), "https://[fe80::1]:8443/base/down?bytes=1");

  // The same address without a zone asks the rule, as any other.
  cfg.url = "https://[fe80::1]:8443/base";
  EXPECT_TRUE(viaProxy(serviceRouteFor(cfg)));
  EXPECT_EQ(*asked, 1);
}

// The rule is asked once per route, about the base URL itself, whose route
// every request of the run then takes.
TEST(ServiceRoute, AsksTheRuleOnceAboutTheBaseUrl) {
  auto asked = std::make_shared<std::vector<std::string>>();
  config cfg = defaultConfig();
  cfg.url = "http://svc.example:8080/base";
  cfg.proxy = [asked](const urls::url_view& u) {
    asked->emplace_back(u.buffer());
    return proxyChoice{urls::url("http://proxy.example:3128"), {}};
  };
  const serviceRoute r = serviceRouteFor(cfg);
  EXPECT_EQ(*asked, std::vector<std::string>{"http://svc.example:8080/base"});
  ASSERT_FALSE(r.to.second) << r.to.second.message();
  EXPECT_EQ(r.to.first.dialHost, "proxy.example");
  EXPECT_TRUE(r.to.first.absoluteForm());
  ASSERT_TRUE(r.base);
  EXPECT_EQ(r.base->buffer(), cfg.url);
}

// An exchange's URL is the base URL, as written, followed by its path and
// query: a path prefix stays, escapes stay escaped, a name stays a name.
TEST(ServiceRoute, RequestUrls) {
  struct tc {
    const char* base;
    const char* path;
    const char* query;
    const char* want;
  };
  for (const auto& c : {
           tc{"http://127.0.0.1:8080", "/latency", "", "http://127.0.0.1:8080/latency"},
           tc{"https://svc.example/pre/fix", "/down", "bytes=65536", "https://svc.example/pre/fix/down?bytes=65536"},
           tc{"http://svc.example/a%20b", "/upload", "", "http://svc.example/a%20b/upload"},
           tc{"HTTP://Svc.Example:80/X", "/latency", "", "HTTP://Svc.Example:80/X/latency"},
           tc{"http://[::1]:8080", "/down", "bytes=1", "http://[::1]:8080/down?bytes=1"},
           tc{"http://10.0.0.1.nip.io", "/latency", "", "http://10.0.0.1.nip.io/latency"},
       }) {
    const auto base = parseAbsoluteUrl(c.base);
    ASSERT_TRUE(base) << c.base;
    const auto u = requestUrl(*base, c.path, c.query);
    EXPECT_EQ(u.buffer(), c.want);
    // What the exchanges once parsed from the joined text, piece by piece.
    const auto joined = parseAbsoluteUrl(std::string(c.base) + c.path + (*c.query ? "?" : "") + c.query);
    ASSERT_TRUE(joined) << c.want;
    EXPECT_EQ(u.host_type(), joined->host_type()) << c.want;
    EXPECT_EQ(u.encoded_host_and_port(), joined->encoded_host_and_port()) << c.want;
    EXPECT_EQ(u.encoded_resource(), joined->encoded_resource()) << c.want;
  }
}

// A proxy named by a host that begins with a dotted quad is dialled by that
// name, and a service of such a name is reached by it.
TEST(ProxyRule, DottedQuadNamesRouteByName) {
  for (const char* value : {"http://10.0.0.1.nip.io:3128", "10.0.0.1.nip.io:3128"}) {
    const auto request = parseAbsoluteUrl("https://192.0.2.7.nip.io/x");
    ASSERT_TRUE(request);
    auto [r, err] = routeFor(*request, proxyRule({"", value, "", false}));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.host, "192.0.2.7.nip.io") << value;
    EXPECT_EQ(r.dialHost, "10.0.0.1.nip.io") << value;
    EXPECT_EQ(r.dialPort, "3128") << value;
    EXPECT_TRUE(r.tunnel) << value;
  }
}

// Odd byte strings in any setting or request end in an answer, never a crash.
TEST(ProxyRule, OddBytesNeverCrash) {
  std::string binary;
  for (int b = 1; b < 256; ++b) binary.push_back(static_cast<char>(b));
  const std::vector<std::string> values = {
      "", " ", ",", ":", "[", "]", "[]", "[]:", "/", "*.", ".:", "::", "::/", "1.2.3.4/",
      "\xff\xfe\x80", binary, std::string(10 * 1024, ','), std::string(10 * 1024, 'a'),
      std::string(10 * 1024, '['), std::string(10 * 1024, '9'), "a b, c d", "http://" + binary,
      "h:" + std::string(10 * 1024, '9'), "[::1]:" + std::string(10 * 1024, '9'),
  };
  const std::vector<std::string> requests = {
      "http://svc.example/", "https://[::1]:1/", "https://10.0.0.1:99999999999999999999/",
      "http://:80/", "https:///x", "http://%ff%00/", "https://[v1.x]/", "http:x",
      "https://" + std::string(10 * 1024, 'a') + "/",
  };
  for (const auto& v : values) {
    for (const proxySettings& s : {proxySettings{v, v, v, true}, proxySettings{v, v, v, false},
                                   proxySettings{"h:1", "h:2", v, false}}) {
      const proxyFunc rule = proxyRule(s);
      for (const auto& r : requests) {
        auto parsed = urls::parse_uri(r);
        ASSERT_TRUE(parsed) << r;
        (void)rule(*parsed);
      }
    }
  }
}

}  // namespace
}  // namespace kst
