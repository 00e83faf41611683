// The service behind a balancer that speaks the PROXY protocol: the client a
// header names is the one served, logged and counted against the
// per-address cap; connections from anyone but a trusted balancer, and
// connections without a whole valid header, are closed unanswered.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"
#include "service.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using testing::getRequest;
using testing::serviceClient;

constexpr const char* balancer = "127.0.0.1";
constexpr const char* stranger = "127.0.0.2";

std::string v1(std::string_view client) {
  return "PROXY TCP4 " + std::string(client) + " 127.0.0.1 40000 443\r\n";
}

// A binary header: PROXY over TCP/IPv4 from 192.0.2.20:40001, or LOCAL.
std::string v2(bool local) {
  std::string h = "\r\n\r\n";
  h += '\0';
  h += "\r\nQUIT\n";
  h += local ? '\x20' : '\x21';
  h += local ? '\x00' : '\x11';
  h += '\0';
  h += local ? '\0' : '\x0C';
  if (!local) h += std::string("\xC0\x00\x02\x14\x7F\x00\x00\x01\x9C\x41\x01\xBB", 12);
  return h;
}

class ServerProxyProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    svc_ = std::make_unique<service>(log_);
    options o = testing::loopbackOptions();
    o.proxyProtocol = true;
    o.trustedProxies = {*addressBlock::parse("127.0.0.1"), *addressBlock::parse("::1")};
    o.maxPerAddress = 2;
    o.requestTimeout = 1s;
    o.accessLog = true;
    const auto failure = svc_->start(o);
    ASSERT_FALSE(failure) << failure.message;
  }
  void TearDown() override {
    svc_.reset();
    if (log_) std::fclose(log_);
  }
  serviceClient from(const char* source) {
    serviceClient c("127.0.0.1", svc_->port(), std::nullopt, source);
    EXPECT_TRUE(c.connected()) << source;
    return c;
  }
  // The status of GET /latency, with `extra` header lines, sent after
  // `header` from the balancer.
  int latencyStatus(const std::string& header, std::string_view extra = {}) {
    auto c = from(balancer);
    c.send(header + getRequest("/latency", extra));
    const auto reply = c.read(10s);
    return reply ? reply->status : 0;
  }
  // Everything logged, once the service has stopped.
  std::string stopAndReadLog() {
    svc_->stop();
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, log_)) > 0;) text.append(chunk, n);
    return text;
  }
  bool openConnectionsBecome(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (svc_->openConnections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::FILE* log_ = nullptr;
  std::unique_ptr<service> svc_;
};

TEST_F(ServerProxyProtocol, ServesAndLogsTheClientTheHeaderNames) {
  const struct {
    std::string header;
    const char* logged;  // the client in the access log
  } cases[] = {
      {v1("192.0.2.10"), " 192.0.2.10:40000 "},
      {"PROXY TCP6 2001:db8::10 ::1 40002 443\r\n", " [2001:db8::10]:40002 "},
      {"PROXY UNKNOWN\r\n", " 127.0.0.1:"},
      {v2(false), " 192.0.2.20:40001 "},
      {v2(true), " 127.0.0.1:"},
  };
  for (const auto& c : cases) EXPECT_EQ(latencyStatus(c.header), 204) << c.logged;
  const auto log = stopAndReadLog();
  const auto logged = [&](std::string_view client) {
    for (std::size_t at = 0; (at = log.find(client, at)) != std::string::npos; ++at) {
      const auto end = log.find('\n', at);
      if (log.substr(at, end - at).find("\"GET /latency\" 204") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& c : cases) EXPECT_TRUE(logged(c.logged)) << c.logged << " missing from:\n" << log;
}

// Forwarded and X-Forwarded-For name the client only on a connection from
// a trusted proxy: here the balancer speaking for itself, not a client the
// PROXY header names, whatever it writes.
TEST_F(ServerProxyProtocol, ForwardedFieldsCountOnlyFromATrustedProxy) {
  const struct {
    std::string header;
    const char* fields;
    const char* logged;
    const char* notLogged;
  } cases[] = {
      {"PROXY UNKNOWN\r\n", "X-Forwarded-For: 203.0.113.7\r\n", " 203.0.113.7 ", ""},
      {v2(true), "Forwarded: for=\"[2001:db8::7]:1\"\r\n", " [2001:db8::7] ", ""},
      {v1("192.0.2.30"), "X-Forwarded-For: 203.0.113.9\r\n", " 192.0.2.30:40000 ", "203.0.113.9"},
      {v1("192.0.2.31"), "Forwarded: for=203.0.113.10\r\n", " 192.0.2.31:40000 ", "203.0.113.10"},
  };
  for (const auto& c : cases) EXPECT_EQ(latencyStatus(c.header, c.fields), 204) << c.logged;
  const auto log = stopAndReadLog();
  for (const auto& c : cases) {
    EXPECT_NE(log.find(std::string(c.logged) + "\"GET /latency\" 204"), std::string::npos)
        << c.logged << " missing from:\n" << log;
    if (*c.notLogged) {
      EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
    }
  }
}

TEST_F(ServerProxyProtocol, PerAddressCapCountsTheRealClientNotTheBalancer) {
  // Two connections of one client, holding the cap with uploads under way
  // (a connection in an exchange never makes room); all come from the one
  // balancer. Each one's 100 Continue says the service has read its header,
  // and so knows whose it is.
  std::vector<serviceClient> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(from(balancer));
    held.back().send(v1("192.0.2.1") +
                     "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n"
                     "Expect: 100-continue\r\n\r\nxxxx");
    ASSERT_EQ(held.back().readAnswerToHead(10s).value_or(testing::httpReply{}).status, 100);
  }
  ASSERT_TRUE(openConnectionsBecome(2));
  EXPECT_EQ(latencyStatus(v1("192.0.2.1")), 503);
  EXPECT_EQ(latencyStatus(v1("192.0.2.2")), 204);
  EXPECT_EQ(latencyStatus(v1("192.0.2.3")), 204);
  const auto log = stopAndReadLog();
  EXPECT_NE(log.find("192.0.2.1:40000"), std::string::npos) << log;
}

TEST_F(ServerProxyProtocol, ClosesWhatIsNotAValidHeaderFromATrustedBalancer) {
  const struct {
    const char* name;
    const char* source;
    std::string bytes;
  } cases[] = {
      {"a valid header from an untrusted address", stranger, v1("192.0.2.1") + getRequest("/latency")},
      {"a request without a header", balancer, getRequest("/latency")},
      {"a TLS hello without a header", balancer, std::string("\x16\x03\x01\x00\x05hello", 10)},
      {"a header of another protocol", balancer, "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n" + getRequest("/latency")},
      {"a header never finished", balancer, "PROXY TCP4 192.0.2.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = from(c.source);
    client.send(c.bytes);
    const auto got = client.readUntilClose(20s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
  }
  EXPECT_TRUE(openConnectionsBecome(0));
  // The service still serves a client properly sent.
  EXPECT_EQ(latencyStatus(v1("192.0.2.9")), 204);
  const auto log = stopAndReadLog();
  EXPECT_NE(log.find("127.0.0.2:"), std::string::npos) << log;
}

}  // namespace
}  // namespace kst::server
