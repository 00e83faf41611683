// What a proxy's answer to CONNECT can make the client read: the answer's head
// and any interim answers before it are bounded together, a refusal's body is
// never read, and bytes that come with a 2xx answer are refused. Each bound
// fails the exchange at once with its own error, through a proxy in the clear
// and through an https proxy alike.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "support/client_rig.hpp"
#include "support/env_guard.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

// A proxy's side of one CONNECT: `answer` once, then `endless` again and again
// until the client leaves (or, should it never, 64 MiB later); or, without
// `endless`, whatever the client sends next.
struct answerCase {
  const char* name;
  std::string answer;
  std::string endless;
  std::string says;  // the start of the error after "GET <url>: "
};

struct proxySide {
  bool clientLeft = false;  // a send failed: the client closed while we still sent
  std::string next;         // what the client sent after the answer
};

TEST(TunnelAnswer, BoundsWhatTheProxyCanMakeTheClientRead) {
  const std::string tooLong = errTunnelAnswerTooLong.message();
  const std::string extra = errTunnelExtraData.message();
  // The client's TLS hello to the service reached the proxy: the tunnel opened.
  const std::string opened = "tls handshake: ";
  const std::vector<answerCase> cases{
      {"endless header", "HTTP/1.1 200 OK\r\n", "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", tooLong},
      {"endless status line", "HTTP/1.1 200 ", std::string(1024, 'a'), tooLong},
      {"endless interim answers", "", "HTTP/1.1 100 Continue\r\n\r\n", tooLong},
      {"endless interim header", "HTTP/1.1 103 Early Hints\r\n", "Link: </style.css>; rel=preload\r\n", tooLong},
      {"refusal with an endless body", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 999999999999\r\n\r\n",
       std::string(1024, 'x'), "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"2xx with its body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", extra},
      {"2xx and bytes after it", "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-proxy\r\n", "", extra},
      {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "", opened},
      // A successful answer to CONNECT has no body, whatever its fields say.
      {"2xx announcing a body", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", "", opened},
      {"2xx announcing chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", opened},
  };
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  for (const bool proxyTls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (proxyTls ? " (https proxy)" : " (http proxy)"));
      std::mutex mu;
      std::optional<proxySide> side;
      auto log = std::make_shared<hookLog>();
      {
        scriptedServer proxy(
            [&](scriptedConn& conn) {
              proxySide s;
              if (!conn.readHead() || !conn.send(c.answer)) return;
              if (c.endless.empty()) {
                s.next = conn.readSome();
              } else {
                for (std::uint64_t sent = 0; sent < (64u << 20) && !s.clientLeft; sent += c.endless.size()) {
                  s.clientLeft = !conn.send(c.endless);
                }
              }
              std::lock_guard lock(mu);
              side = s;
            },
            proxyTls ? scriptedServer::options{.tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}}
                     : scriptedServer::options{});
        clientRig rig(settingsFor(log, alwaysVia(proxy.url()), makeTlsContext()));
        const std::string url = "https://localhost:9/latency";
        const auto got = rig.fetch({.url = url});
        EXPECT_TRUE(got.err.message().starts_with("GET " + url + ": " + c.says)) << got.err.message();
      }  // the proxy's script has ended
      EXPECT_EQ(log->dials.load(), 1);
      EXPECT_EQ(log->closings.load(), 1);
      std::lock_guard lock(mu);
      ASSERT_TRUE(side);
      if (!c.endless.empty()) {
        EXPECT_TRUE(side->clientLeft);
      }
      if (c.says == opened) {
        EXPECT_TRUE(side->next.starts_with("\x16\x03")) << "no TLS hello after the answer";
      }
    }
  }
}

}  // namespace
}  // namespace kst::testing
