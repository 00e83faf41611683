// The client through an https:// proxy: TLS with the proxy, verified like a
// service; then absolute-form requests to an http service, or a CONNECT tunnel
// and TLS with an https service inside the proxy's session. Bodies large
// enough to take many records each way, so that the inner session's records
// are split and joined by the outer one.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "support/client_rig.hpp"
#include "support/env_guard.hpp"
#include "support/forward_proxy.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

constexpr std::uint64_t bodyBytes = 1 << 20;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

scriptedServer::tlsFiles filesOf(const testCa& ca) { return {ca.certFile(), ca.keyFile()}; }

// A service that sends bodyBytes for a GET and acknowledges a POST's body with
// its size; it records each request.
class service {
 public:
  service(const testCa& ca, bool tls)
      : srv_([this](scriptedConn& c) { serve(c); },
             tls ? scriptedServer::options{.tls = filesOf(ca)} : scriptedServer::options{}),
        tls_(tls) {}

  // The URL of `path` under the name the test CA's certificate gives it.
  std::string url(const std::string& path) const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(srv_.port()) + path;
  }
  std::vector<request> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(scriptedConn& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*r);
      }
      if (r->method == "GET") {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n") ||
            !c.sendFill(bodyBytes)) {
          return;
        }
      } else if (!c.send(response("200 OK", "received " + std::to_string(r->bodyBytes) +
                                                 (r->bodyZeros ? " zeros" : " bytes")))) {
        return;
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<request> seen_;
  scriptedServer srv_;  // after what its threads use
  bool tls_;
};

TEST(HttpsProxy, DownloadsAndUploadsToHttpAndHttpsServices) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  for (const bool serviceTls : {false, true}) {
    SCOPED_TRACE(serviceTls ? "https service, TLS in TLS" : "http service, absolute form over TLS");
    service svc(ca, serviceTls);
    // "alice:s3cret", asked for by the proxy, seen only inside its session.
    forwardProxy proxy({.requireAuthorization = "Basic YWxpY2U6czNjcmV0", .tls = filesOf(ca)});
    ASSERT_TRUE(proxy.url().starts_with("https://"));
    auto log = std::make_shared<hookLog>();
    {
      clientRig rig(settingsFor(log, alwaysVia(proxy.url("alice:s3cret@")), makeTlsContext()));
      const auto down = rig.fetch({.url = svc.url("/down"), .keep = 16});
      ASSERT_FALSE(down.err) << down.err.message();
      EXPECT_EQ(down.head.status, 200u);
      EXPECT_EQ(down.bytes, bodyBytes);
      EXPECT_TRUE(down.ended);
      EXPECT_EQ(down.body, std::string(16, 'x'));

      // Dropped, not read: the bytes still pass through the proxy's session, and
      // the connection stays whole for the upload that follows.
      const auto again = rig.fetch({.url = svc.url("/down"), .discard = true});
      ASSERT_FALSE(again.err) << again.err.message();
      EXPECT_EQ(again.bytes, bodyBytes);

      const auto up = rig.fetch({.method = "POST", .url = svc.url("/up"), .upload = bodyBytes});
      ASSERT_FALSE(up.err) << up.err.message();
      EXPECT_EQ(up.body, "received " + std::to_string(bodyBytes) + " zeros");
    }
    // One connection, to the proxy, used for all three and closed once.
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(log->peerPorts(), (std::vector<int>{proxy.port()}));
    EXPECT_EQ(log->closings.load(), 1);
    EXPECT_EQ(log->faults.load(), 0);
    EXPECT_EQ(proxy.connections(), 1);

    const auto asked = proxy.requests();
    const auto served = svc.seen();
    ASSERT_EQ(served.size(), 3u);
    if (serviceTls) {
      ASSERT_EQ(asked.size(), 1u);  // one tunnel
      EXPECT_EQ(asked[0].method + " " + asked[0].target, "CONNECT " + svc.url("").substr(8));
      EXPECT_EQ(asked[0].proxyAuthorization, "Basic YWxpY2U6czNjcmV0");
    } else {
      ASSERT_EQ(asked.size(), 3u);
      EXPECT_EQ(asked[2].method + " " + asked[2].target, "POST " + svc.url("/up"));
      for (const auto& a : asked) EXPECT_EQ(a.proxyAuthorization, "Basic YWxpY2U6czNjcmV0");
    }
    EXPECT_EQ(served[2].target, "/up");
    EXPECT_EQ(served[2].bodyBytes, bodyBytes);
    for (const auto& r : served) EXPECT_FALSE(r.header("Proxy-Authorization"));
  }
}

TEST(HttpsProxy, RefusesAProxyItCannotVerifyAndSaysSo) {
  testCa ca;
  testCa stranger;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  forwardProxy trusted({.tls = filesOf(ca)});
  forwardProxy untrusted({.tls = filesOf(stranger)});
  const std::string trustedPort = std::to_string(trusted.port());
  const std::string untrustedPort = std::to_string(untrusted.port());
  struct tc {
    const char* name;
    std::string proxy;
    std::string says;
  };
  const std::vector<tc> cases{
      // Both test CAs share a name, so OpenSSL finds the stranger as the issuer
      // and fails on its signature.
      {"untrusted issuer", "https://127.0.0.1:" + untrustedPort,
       "tls handshake with proxy 127.0.0.1:" + untrustedPort + ": certificate verify failed: "},
      // A name under .localhost reaches loopback, but is not the certificate's.
      {"another host name", "https://proxy.localhost:" + trustedPort,
       "tls handshake with proxy proxy.localhost:" + trustedPort + ": certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"http://127.0.0.1:9/latency", "https://localhost:9/latency"}) {
      SCOPED_TRACE(std::string(c.name) + " " + target);
      auto log = std::make_shared<hookLog>();
      clientRig rig(settingsFor(log, alwaysVia(c.proxy), makeTlsContext()));
      const auto got = rig.fetch({.url = target});
      EXPECT_TRUE(got.err.message().starts_with("GET " + target + ": " + c.says)) << got.err.message();
      EXPECT_EQ(log->dials.load(), 1);
      EXPECT_EQ(log->closings.load(), 1);
    }
  }
  EXPECT_EQ(trusted.requests().size(), 0u);
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

// Credentials for an https proxy travel only inside its TLS session: a
// listener that never completes a handshake sees a TLS hello and nothing of
// them, for a request and for a tunnel alike.
TEST(HttpsProxy, CredentialsNeverTravelInTheClear) {
  std::mutex mu;
  std::vector<std::string> firstBytes;
  scriptedServer listener([&](scriptedConn& c) {
    const auto bytes = c.readSome();  // the client's first write, then a close
    std::lock_guard lock(mu);
    firstBytes.push_back(bytes);
  });
  const std::string proxyUrl = "https://alice:s3cret@127.0.0.1:" + std::to_string(listener.port());
  for (const std::string target : {"http://127.0.0.1:9/latency", "https://localhost:9/latency"}) {
    SCOPED_TRACE(target);
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, alwaysVia(proxyUrl), makeTlsContext()));
    const auto got = rig.fetch({.url = target});
    EXPECT_TRUE(contains(got.err.message(), "tls handshake with proxy 127.0.0.1:")) << got.err.message();
    EXPECT_FALSE(contains(got.err.message(), "s3cret")) << got.err.message();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(firstBytes.size(), 2u);
  for (const auto& b : firstBytes) {
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b.substr(0, 2), "\x16\x03");  // a TLS handshake record
    EXPECT_FALSE(contains(b, "YWxpY2U6czNjcmV0"));
    EXPECT_FALSE(contains(b, "s3cret"));
    EXPECT_FALSE(contains(b, "CONNECT"));
  }
}

// Bytes the service sent unasked right after a response are held by one of
// the two sessions or wait on the socket, depending on how they arrived: in
// every case the connection is not reused for the next request. The body is
// larger than the reader's buffer, so that its last read asks the inner
// session for exactly what is left.
TEST(HttpsProxy, UnaskedBytesInsideTheTunnelPreventReuse) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  constexpr std::uint64_t size = 200000;
  scriptedServer svc(
      [](scriptedConn& c) {
        while (c.readRequest()) {
          if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n") ||
              !c.sendFill(size) || !c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) {
            return;
          }
        }
      },
      {.tls = filesOf(ca)});
  forwardProxy proxy({.tls = filesOf(ca)});
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, alwaysVia(proxy.url()), makeTlsContext()));
  const std::string url = "https://localhost:" + std::to_string(svc.port()) + "/down";
  for (int i = 0; i < 2; ++i) {
    const auto got = rig.fetch({.url = url});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.bytes, size);
    // Time for the unasked bytes to pass both relays of the proxy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, false}));
  EXPECT_EQ(proxy.requests().size(), 2u);
}

// How the service ended its session reaches the client through the tunnel:
// the proxy ending its own session cleanly after the service's bare TCP close
// does not make a body without framing whole.
TEST(HttpsProxy, TheServicesEndIsToldThroughTheTunnel) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  struct tc {
    const char* name;
    void (*end)(scriptedConn&);
    bool whole;
  };
  const tc cases[] = {
      {"close_notify, then close", [](scriptedConn& c) { c.close(); }, true},
      {"TCP close without close_notify", [](scriptedConn& c) { ::shutdown(c.fd(), SHUT_WR); }, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    scriptedServer svc(
        [&](scriptedConn& c) {
          if (!c.readRequest() || !c.send("HTTP/1.1 200 OK\r\n\r\n") || !c.sendFill(100000)) return;
          t.end(c);
          c.waitClosed();
        },
        {.tls = filesOf(ca)});
    forwardProxy proxy({.tls = filesOf(ca)});
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, alwaysVia(proxy.url()), makeTlsContext()));
    const auto got = rig.fetch({.url = "https://localhost:" + std::to_string(svc.port()) + "/down"});
    EXPECT_EQ(got.bytes, 100000u);
    if (t.whole) {
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_TRUE(got.ended);
    } else {
      EXPECT_TRUE(contains(got.err.message(), "read response body: stream truncated")) << got.err.message();
      EXPECT_FALSE(got.ended);
    }
  }
}

TEST(HttpsProxy, NeedsATlsContextLikeHttps) {
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, alwaysVia("https://127.0.0.1:9")));
  const auto got = rig.fetch({.url = "http://127.0.0.1:9/latency"});
  EXPECT_TRUE(contains(got.err.message(), errNoTlsContext.message())) << got.err.message();
  EXPECT_EQ(log->dials.load(), 0);
}

}  // namespace
}  // namespace kst::testing
