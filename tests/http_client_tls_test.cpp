// The client over TLS against the private test CA: verified sessions with SNI
// and ALPN, refusal of peers it cannot verify or that speak TLS older than
// 1.2, and https through a proxy's CONNECT tunnel.
#include <mutex>

#include <gtest/gtest.h>

#include "support/client_rig.hpp"
#include "support/env_guard.hpp"
#include "support/forward_proxy.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

scriptedServer::options tlsOn(const testCa& ca, std::string address = "127.0.0.1") {
  return {.address = std::move(address), .tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}};
}

TEST(HttpClientTls, FetchesOverAVerifiedSession) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  struct seenHello {
    std::string sni;
    std::string alpn;
  };
  std::mutex mu;
  std::vector<seenHello> hellos;
  scriptedServer srv(
      [&](scriptedConn& c) {
        {
          std::lock_guard lock(mu);
          hellos.push_back({c.sni(), c.alpnOffered()});
        }
        while (c.readRequest()) c.send(response("200 OK", "secret bytes"));
      },
      tlsOn(ca));
  // A name gets SNI; an address does not, and is checked as an address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, {}, makeTlsContext()));
    const std::string url = "https://" + host + ":" + std::to_string(srv.port()) + "/down?bytes=12";
    for (int i = 0; i < 2; ++i) {
      const auto got = rig.fetch({.url = url});
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.body, "secret bytes");
      EXPECT_TRUE(got.ended);
    }
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].sni, "localhost");
  EXPECT_EQ(hellos[1].sni, "");
  for (const auto& h : hellos) EXPECT_EQ(h.alpn, std::string("\x08http/1.1"));  // HTTP/1.1 and nothing else
}

// Over TLS a discarded body is decrypted into scratch space and dropped
// there: counted to the byte, the framing checked, and the next response on
// the same session read whole. Discards much smaller than a record leave the
// rest of the record (more body, the chunked framing after it) in the session
// for the reads that follow.
TEST(HttpClientTls, DiscardsBodiesToTheByte) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};
  const std::string big(1000003, 'x');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "F4243\r\n" + big + "\r\n1;e=1\r\ny\r\n0\r\n\r\n";
  scriptedServer srv(
      [&](scriptedConn& c) {
        while (auto r = c.readRequest()) {
          if (r->target == "/length") c.send(response("200 OK", big));
          if (r->target == "/chunked") c.send(chunked);
          if (r->target == "/small") c.send(response("200 OK", "small"));
        }
      },
      tlsOn(ca));
  for (const std::size_t readSize : {std::size_t{65536}, std::size_t{7}}) {
    SCOPED_TRACE(readSize);
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, {}, makeTlsContext()));
    for (const auto& [path, bytes] : {std::pair{"/length", big.size()}, std::pair{"/chunked", big.size() + 1}}) {
      SCOPED_TRACE(path);
      const auto got = rig.fetch({.url = srv.url(path), .discard = true, .readSize = readSize});
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.bytes, bytes);
      EXPECT_TRUE(got.ended);
      const auto next = rig.fetch({.url = srv.url("/small")});
      ASSERT_FALSE(next.err) << next.err.message();
      EXPECT_EQ(next.body, "small");
    }
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true, true, true}));
  }
}

TEST(HttpClientTls, RefusesAPeerItCannotVerify) {
  testCa ca;
  testCa stranger;
  forwardProxy proxy;  // names every upstream 127.0.0.1, so any host name reaches the service
  const auto answer = [](scriptedConn& c) {
    while (c.readRequest()) c.send(response("200 OK", "from a peer that should have been refused"));
  };
  scriptedServer onLoopback(answer, tlsOn(ca));
  scriptedServer onSecondAddress(answer, tlsOn(ca, "127.0.0.2"));
  // OpenSSL's own rules let "svc*.example.test" name svc1.example.test.
  testCa partial({.names = "DNS:svc*.example.test"});
  scriptedServer withPartialWildcard(answer, tlsOn(partial));
  testCa rsa({.rsaServerKey = true});
  scriptedServer onlyTls11(answer, {.tls = scriptedServer::tlsFiles{rsa.certFile(), rsa.keyFile(), true}});
  const std::string port = std::to_string(onLoopback.port());
  struct tc {
    const char* name;
    const std::string& trustedCa;
    std::string url;
    bool viaProxy;
    const char* says;
  };
  const std::vector<tc> cases{
      // Both test CAs share a name, so OpenSSL finds the stranger as the issuer
      // and fails on its signature.
      {"untrusted issuer", stranger.caFile(), "https://localhost:" + port + "/latency", false,
       "certificate verify failed"},
      {"another host name", ca.caFile(), "https://speedtest.invalid:" + port + "/latency", true,
       "certificate verify failed: hostname mismatch"},
      {"another address", ca.caFile(), onSecondAddress.url("/latency"), false,
       "certificate verify failed: IP address mismatch"},
      {"a partial wildcard", partial.caFile(),
       "https://svc1.example.test:" + std::to_string(withPartialWildcard.port()) + "/latency", true,
       "certificate verify failed: hostname mismatch"},
      {"TLS 1.1", rsa.caFile(), "https://localhost:" + std::to_string(onlyTls11.port()) + "/latency", false,
       "protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const envGuard trust{{"SSL_CERT_FILE", c.trustedCa}};  // the client trusts the test CA
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, c.viaProxy ? alwaysVia(proxy.url()) : proxyFunc{}, makeTlsContext()));
    const auto got = rig.fetch({.url = c.url});
    EXPECT_TRUE(got.err.message().starts_with("GET " + c.url + ": tls handshake: ")) << got.err.message();
    EXPECT_TRUE(contains(got.err.message(), c.says)) << got.err.message();
    EXPECT_EQ(log->dials.load(), 1);
    EXPECT_EQ(log->closings.load(), 1);
  }
}

TEST(HttpClientProxy, TunnelsHttpsThroughConnect) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  std::mutex mu;
  std::vector<request> seen;
  scriptedServer svc(
      [&](scriptedConn& c) {
        while (auto r = c.readRequest()) {
          {
            std::lock_guard lock(mu);
            seen.push_back(*r);
          }
          c.send(response("200 OK", "through the tunnel"));
        }
      },
      tlsOn(ca));
  forwardProxy proxy({.requireAuthorization = "Basic YWxpY2U6czNjcmV0"});  // alice:s3cret
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, alwaysVia(proxy.url("alice:s3cret@")), makeTlsContext()));
  const std::string url = "https://localhost:" + std::to_string(svc.port()) + "/latency";
  for (int i = 0; i < 2; ++i) {
    const auto got = rig.fetch({.url = url});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.body, "through the tunnel");
  }
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);  // one tunnel, reused
  EXPECT_EQ(asked[0].method + " " + asked[0].target, "CONNECT localhost:" + std::to_string(svc.port()));
  EXPECT_EQ(asked[0].proxyAuthorization, "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(log->peerPorts(), (std::vector<int>{proxy.port()}));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/latency");  // origin form inside the tunnel
  EXPECT_FALSE(seen[0].header("Proxy-Authorization"));
}

}  // namespace
}  // namespace kst::testing
