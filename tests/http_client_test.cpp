// The HTTP client against scripted services on loopback: what it puts on the
// wire, how responses come back, when a connection is reused, proxies, the
// tracker's hooks and what errors say.
#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "support/client_rig.hpp"
#include "support/forward_proxy.hpp"
#include "support/loopback.hpp"
#include "support/scripted_server.hpp"
#include "support/waiting.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

const std::vector<std::pair<std::string, std::string>> workerHeaders{
    {"User-Agent", "Kestrix-Speedtest/1.0 (+https://example.org/speedtest)"},
    {"Accept-Encoding", "identity"},
    {"Content-Type", "application/octet-stream"},
    {"X-Speedtest-Phase", "warmup"},
};

std::vector<std::string> headerNames(const request& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

TEST(HttpClient, SendsTheGivenHeadersWithHostAndUploadLengthOnly) {
  std::mutex mu;
  std::vector<request> seen;
  scriptedServer srv([&](scriptedConn& c) {
    while (auto r = c.readRequest()) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*r);
      }
      c.send(r->method == "GET" ? "HTTP/1.1 204 No Content\r\n\r\n" : response("200 OK", R"({"acceptedBytes":1000000})"));
    }
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  const auto probe = rig.fetch({.url = srv.url("/base/latency?x=1"), .headers = workerHeaders});
  const auto upload = rig.fetch({.method = "POST", .url = srv.url("/base/upload"), .headers = workerHeaders, .upload = 1'000'000});

  ASSERT_FALSE(probe.err) << probe.err.message();
  EXPECT_EQ(probe.head.status, 204u);
  EXPECT_EQ(probe.head.statusText, "204 No Content");
  EXPECT_TRUE(probe.ended);
  ASSERT_FALSE(upload.err) << upload.err.message();
  EXPECT_EQ(upload.head.statusText, "200 OK");
  EXPECT_EQ(upload.body, R"({"acceptedBytes":1000000})");
  EXPECT_TRUE(upload.ended);

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_EQ(seen[0].method + " " + seen[0].target + " " + seen[0].version, "GET /base/latency?x=1 HTTP/1.1");
  EXPECT_EQ(headerNames(seen[0]),
            (std::vector<std::string>{"Accept-Encoding", "Content-Type", "Host", "User-Agent", "X-Speedtest-Phase"}));
  EXPECT_EQ(seen[0].header("Host"), host);
  for (const auto& [name, value] : workerHeaders) EXPECT_EQ(seen[0].header(name), value) << name;
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /base/upload");
  EXPECT_EQ(headerNames(seen[1]), (std::vector<std::string>{"Accept-Encoding", "Content-Length", "Content-Type", "Host",
                                                            "User-Agent", "X-Speedtest-Phase"}));
  EXPECT_EQ(seen[1].header("Content-Length"), "1000000");
  EXPECT_EQ(seen[1].bodyBytes, 1'000'000u);
  EXPECT_TRUE(seen[1].bodyZeros);
  EXPECT_EQ(log->dials.load(), 1);
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
}

TEST(HttpClient, ReadsA64MiBBodyWhole) {
  constexpr std::uint64_t size = 64ull << 20;
  scriptedServer srv([&](scriptedConn& c) {
    while (c.readRequest()) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      c.sendFill(size);
    }
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarded" : "read");
    const auto got = rig.fetch({.url = srv.url("/down?bytes=67108864"), .keep = 0, .discard = discard});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.bytes, size);
    EXPECT_TRUE(got.ended);
  }
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
}

// A body taken with discard() is counted to the byte and never past its end,
// however its framing falls across the reads: the service sends each piece
// apart, so each reaches the client in a read of its own, and the next
// response on the same connection arrives whole.
TEST(HttpClient, DiscardsABodyToItsEndAndNotAByteFurther) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big(300000, 'x');
  struct tc {
    const char* name;
    std::vector<std::string> pieces;  // the first answer, sent piece by piece
    std::uint64_t bytes;
  };
  const std::vector<tc> cases{
      {"length-framed, with the head", {response("200 OK", big)}, big.size()},
      {"length-framed, head apart", {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", big.substr(0, 7), big.substr(7)},
       big.size()},
      {"chunked, split inside the size line and its CRLF",
       {chunkedHead + "49", "3E0\r", "\n" + big + "\r\n1\r\n", "y\r", "\n0\r\n", "\r\n"}, big.size() + 1},
      {"chunked, framing right after data",
       {chunkedHead + "493E0\r\n" + big + "\r\n3\r\nabc", "\r\n0\r\n\r\n"}, big.size() + 3},
      {"chunked, data and the last chunk together", {chunkedHead + "5\r\nhello\r\n0\r\n\r\n"}, 5},
      {"chunked, a trailer apart", {chunkedHead + "493E0\r\n" + big + "\r\n0\r\nX-T", ": 1\r\n\r\n"}, big.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv([&](scriptedConn& conn) {
      while (auto r = conn.readRequest()) {
        if (r->target != "/first") {
          conn.send(response("200 OK", "second"));
          continue;
        }
        for (const auto& piece : c.pieces) {
          conn.send(piece);
          std::this_thread::sleep_for(10ms);
        }
      }
    });
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log));
    const auto first = rig.fetch({.url = srv.url("/first"), .discard = true});
    ASSERT_FALSE(first.err) << first.err.message();
    EXPECT_EQ(first.bytes, c.bytes);
    EXPECT_TRUE(first.ended);
    const auto second = rig.fetch({.url = srv.url("/second")});
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
  }
}

// A connection carries the next request only when the previous response was
// read to its end as framed, was not marked to close, left nothing behind,
// and the service has not closed it meanwhile.
TEST(HttpClient, ReusesAConnectionOnlyAfterACleanlyEndedResponse) {
  struct tc {
    const char* name;
    std::string first;  // the answer to the first request
    bool serverCloses;  // the service closes the connection after it
    std::optional<std::uint64_t> stopAfter;
    bool reused;
  };
  const std::vector<tc> cases{
      {"length-framed, read to its end", response("200 OK", "0123456789"), false, {}, true},
      {"chunked, read to its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, {}, true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, {}, true},
      {"HTTP/1.0 asking to keep alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, {}, true},
      // The service keeps these open: the client alone must decide.
      {"Connection: close", response("200 OK", "ok", "Connection: close\r\n"), false, {}, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {}, false},
      {"body not read to its end", response("200 OK", std::string(300000, 'x')), false, 1, false},
      {"body delimited by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the close", true, {}, false},
      {"bytes after the framed body", response("200 OK", "ok") + "junk", false, {}, false},
      {"closed by the service while idle", response("200 OK", "ok"), true, {}, false},
  };
  for (const auto& c : cases) {
    for (const bool discard : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (discard ? ", discarded" : ", read"));
      milestone closed;
      scriptedServer srv([&](scriptedConn& conn) {
        while (auto r = conn.readRequest()) {
          if (r->target != "/first") {
            conn.send(response("200 OK", "second"));
            continue;
          }
          conn.send(c.first);
          if (c.serverCloses) {
            // Closed once the client's socket has seen the end.
            conn.shutdownWrite();
            pollUntil([&] { return endAcknowledged(conn.fd()); }, 10s);
            conn.close();
            closed.pass();
            return;
          }
        }
      });
      auto log = std::make_shared<hookLog>();
      clientRig rig(settingsFor(log));
      const auto first = rig.fetch({.url = srv.url("/first"), .stopAfter = c.stopAfter, .discard = discard});
      ASSERT_FALSE(first.err) << first.err.message();
      if (c.serverCloses) {
        ASSERT_TRUE(closed.waitFor(10s));
      }
      const auto second = rig.fetch({.url = srv.url("/second")});
      ASSERT_FALSE(second.err) << second.err.message();
      EXPECT_EQ(second.body, "second");
      EXPECT_EQ(log->dials.load(), c.reused ? 1 : 2);
      EXPECT_EQ(log->obtained(), (std::vector<bool>{false, c.reused}));
      EXPECT_FALSE(first.head.reused);
      EXPECT_EQ(second.head.reused, c.reused);
      EXPECT_EQ(srv.accepted(), log->dials.load());
    }
  }
}

TEST(HttpClient, TakesNoRequestToAnotherServiceOverAnIdleConnection) {
  const auto answer = [](std::string body) {
    return [body](scriptedConn& c) {
      while (c.readRequest()) c.send(response("200 OK", body));
    };
  };
  scriptedServer one(answer("one"));
  scriptedServer two(answer("two"));
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  EXPECT_EQ(rig.fetch({.url = one.url("/x")}).body, "one");
  EXPECT_EQ(rig.fetch({.url = two.url("/x")}).body, "two");
  EXPECT_EQ(rig.fetch({.url = two.url("/x")}).body, "two");
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(log->closings.load(), 1);  // at most one connection: the first went when the second came
}

TEST(HttpClient, HandsBackEveryStatusAndFollowsNoRedirect) {
  struct tc {
    std::string answer;
    unsigned status;
    std::string text;
  };
  const std::vector<tc> cases{
      {response("404 Not Found", "nope"), 404, "404 Not Found"},
      {response("302 Found", "", "Location: /elsewhere\r\n"), 302, "302 Found"},
      {response("301 Moved Permanently", "", "Location: http://127.0.0.1:9/x\r\n"), 301, "301 Moved Permanently"},
      {response("200 Fine By Us"), 200, "200 Fine By Us"},
      {"HTTP/1.1 100 Continue\r\n\r\n" + response("200 OK", "after an interim answer"), 200, "200 OK"},
  };
  std::mutex mu;
  std::vector<std::string> targets;
  scriptedServer srv([&](scriptedConn& conn) {
    while (auto r = conn.readRequest()) {
      {
        std::lock_guard lock(mu);
        targets.push_back(r->target);
      }
      conn.send(cases.at(std::stoul(r->target.substr(6))).answer);
    }
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  std::vector<std::string> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = rig.fetch({.url = srv.url("/case/" + std::to_string(i))});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.head.status, cases[i].status);
    EXPECT_EQ(got.head.statusText, cases[i].text);
    want.push_back("/case/" + std::to_string(i));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(targets, want);  // nothing went to a redirect's target
}

// How each framing ends is read in memory (http_stream_test.cpp). Here, over a
// real socket: a connection that the service closes or resets inside a body
// or a head is a read error named for its request, never an end.
TEST(HttpClient, ReportsABrokenOffResponseAsAReadErrorOfItsRequest) {
  enum class then { close, reset };
  struct tc {
    const char* name;
    std::string answer;
    then after;
    std::string body;  // what arrives before the error
  };
  const std::vector<tc> cases{
      {"fewer than framed, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345678", then::close, "012345678"},
      {"reset inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n01234", then::reset, ""},
      {"head broken off", "HTTP/1.1 200 OK\r\nContent-Le", then::close, ""},
  };
  for (const auto& c : cases) {
    for (const bool discard : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (discard ? ", discarded" : ", read"));
      scriptedServer srv([&](scriptedConn& conn) {
        if (!conn.readRequest()) return;
        conn.send(c.answer);
        if (c.after == then::close) conn.close();
        if (c.after == then::reset) {
          std::this_thread::sleep_for(20ms);  // lets the head arrive before the reset
          conn.reset();
        }
      });
      auto log = std::make_shared<hookLog>();
      clientRig rig(settingsFor(log));
      const std::string url = srv.url("/x");
      const auto got = rig.fetch({.url = url, .discard = discard});
      EXPECT_TRUE(got.err);
      EXPECT_FALSE(got.ended);
      if (c.after == then::reset) {
        EXPECT_LE(got.bytes, 5u);
        if (!discard) {
          EXPECT_TRUE(std::string("01234").starts_with(got.body));
        }
      } else {
        EXPECT_EQ(got.bytes, c.body.size());
        if (!discard) {
          EXPECT_EQ(got.body, c.body);
        }
      }
      EXPECT_TRUE(got.err.message().starts_with("GET " + url + ": ")) << got.err.message();
      if (!c.body.empty()) {
        EXPECT_TRUE(got.err.is(errBodyCutShort)) << got.err.message();
      }
      if (c.after == then::reset) {
        EXPECT_TRUE(got.err.message().ends_with("read response body: connection reset by peer")) << got.err.message();
      }
    }
  }
}

TEST(HttpClient, TracksEachConnectionFromItsDialToOneClose) {
  scriptedServer srv([](scriptedConn& c) {
    while (auto r = c.readRequest()) {
      c.send(response("200 OK", "ok", r->target == "/close" ? "Connection: close\r\n" : ""));
    }
  });
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  ASSERT_FALSE(rig.fetch({.url = srv.url("/close")}).err);
  EXPECT_EQ(log->closings.load(), 1);  // closed by done(), as the response asked
  ASSERT_FALSE(rig.fetch({.url = srv.url("/keep")}).err);
  EXPECT_EQ(log->closings.load(), 1);  // idle
  rig.onStrand([](httpClient& c) { c.closeIdle(); });
  EXPECT_EQ(log->closings.load(), 2);
  ASSERT_FALSE(rig.fetch({.url = srv.url("/keep")}).err);
  rig.destroyClient();
  EXPECT_EQ(log->closings.load(), 3);  // the destructor takes the same path
  EXPECT_EQ(log->dials.load(), 3);
  EXPECT_EQ(log->faults.load(), 0);
  EXPECT_EQ(log->peerPorts(), (std::vector<int>(3, srv.port())));
}

TEST(HttpClient, ErrorsNameTheRequestWithoutItsPassword) {
  const refusedPort refuser;
  const std::string port = std::to_string(refuser.port());

  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  const auto got = rig.fetch({.url = "http://alice:s3cret@127.0.0.1:" + port + "/latency"});
  EXPECT_EQ(got.err.message(),
            "GET http://alice:***@127.0.0.1:" + port + "/latency: dial 127.0.0.1:" + port + ": connection refused");
  EXPECT_EQ(log->dials.load(), 0);
}

TEST(Redacted, ReplacesOnlyAPassword) {
  struct tc {
    const char* in;
    const char* out;
  };
  for (const auto& [in, out] : {
           tc{"https://svc.example/x", "https://svc.example/x"},
           tc{"https://alice@svc.example/x", "https://alice@svc.example/x"},
           tc{"https://alice:s3cret@svc.example:8443/x?q=1", "https://alice:***@svc.example:8443/x?q=1"},
           tc{"http://alice:p%40ss@proxy.example/", "http://alice:***@proxy.example/"},
           tc{"http://:pw@proxy.example/", "http://:***@proxy.example/"},
       }) {
    EXPECT_EQ(redacted(boost::urls::parse_uri(in).value()), out) << in;
  }
}

TEST(HttpClientProxy, ForwardsHttpInAbsoluteFormWithBasicCredentials) {
  scriptedServer svc([](scriptedConn& c) {
    while (c.readRequest()) c.send(response("200 OK", "via the proxy"));
  });
  // "us er:p@ss:w", percent-encoded in the proxy URL.
  forwardProxy proxy({.requireAuthorization = "Basic dXMgZXI6cEBzczp3"});
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, alwaysVia(proxy.url("us%20er:p%40ss%3Aw@"))));
  for (int i = 0; i < 2; ++i) {
    const auto got = rig.fetch({.url = svc.url("/latency?n=1")});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.body, "via the proxy");
  }
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method + " " + s.target, "GET " + svc.url("/latency?n=1"));
    EXPECT_EQ(s.proxyAuthorization, "Basic dXMgZXI6cEBzczp3");
  }
  EXPECT_EQ(log->peerPorts(), (std::vector<int>{proxy.port()}));  // one connection, to the proxy
  EXPECT_EQ(log->obtained(), (std::vector<bool>{false, true}));
}

// A request that brings its route is sent by it as it is: the client's own
// rule is not asked, and a route's error is the request's, named after it.
TEST(HttpClientProxy, ARouteGivenWithTheRequestIsTakenAsItIs) {
  scriptedServer svc([](scriptedConn& c) {
    while (c.readRequest()) c.send(response("200 OK", "via the proxy"));
  });
  forwardProxy proxy;
  auto asked = std::make_shared<int>(0);
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, [asked](const boost::urls::url_view&) {
    ++*asked;
    return proxyChoice{std::nullopt, error("the client's rule")};
  }));
  const std::string url = svc.url("/latency");
  const auto got = rig.fetch({.url = url, .via = routeFor(boost::urls::parse_uri(url).value(), alwaysVia(proxy.url()))});
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.body, "via the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);

  const error none("no route for this one");
  const auto failed = rig.fetch({.url = url, .via = std::pair{route{}, none}});
  EXPECT_TRUE(failed.err.is(none)) << failed.err.message();
  EXPECT_EQ(failed.err.message(), "GET " + url + ": no route for this one");
  EXPECT_EQ(*asked, 0);
  EXPECT_EQ(log->dials.load(), 1);
}

TEST(HttpClientProxy, RefusedTunnelReportsTheProxysStatus) {
  struct tc {
    forwardProxy::options options;
    const char* says;
  };
  const std::vector<tc> cases{
      {{.refuseConnect = "403 Forbidden"}, "proxy refused CONNECT: 403 Forbidden"},
      {{.requireAuthorization = "Basic c29tZW9uZTplbHNl"}, "proxy refused CONNECT: 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    forwardProxy proxy(c.options);
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, alwaysVia(proxy.url()), makeTlsContext()));
    const auto got = rig.fetch({.url = "https://127.0.0.1:9/latency"});
    EXPECT_TRUE(contains(got.err.message(), c.says)) << got.err.message();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method + " " + proxy.requests()[0].target, "CONNECT 127.0.0.1:9");
    EXPECT_EQ(log->dials.load(), 1);
    EXPECT_EQ(log->closings.load(), 1);
  }
}

TEST(HttpClientProxy, RejectsOtherProxySchemesAndPassesSelectionErrors) {
  for (const char* proxyUrl : {"socks5://alice:s3cret@127.0.0.1:1080", "socks5h://alice:s3cret@127.0.0.1:1080"}) {
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log, alwaysVia(proxyUrl)));
    const auto msg = rig.fetch({.url = "http://127.0.0.1:9/latency"}).err.message();
    EXPECT_TRUE(msg.starts_with("GET http://127.0.0.1:9/latency: unsupported proxy scheme")) << msg;
    EXPECT_TRUE(contains(msg, "alice:***@127.0.0.1")) << msg;
    EXPECT_FALSE(contains(msg, "s3cret")) << msg;
    EXPECT_EQ(log->dials.load(), 0);
  }
  const error refusal("proxy selection refused");
  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log, [&](const boost::urls::url_view&) { return proxyChoice{std::nullopt, refusal}; }));
  const auto got = rig.fetch({.url = "http://127.0.0.1:9/latency"});
  EXPECT_TRUE(got.err.is(refusal)) << got.err.message();
  EXPECT_EQ(log->dials.load(), 0);
}

}  // namespace
}  // namespace kst::testing
