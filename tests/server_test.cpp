// The speed-test service: its request rules as plain functions, then the
// running service spoken to byte by byte over loopback sockets, plain and TLS,
// and the executable's command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "connections.hpp"
#include "decimal.hpp"
#include "options.hpp"
#include "responses.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "service_log.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using testing::getRequest;
using testing::loopbackOptions;
using testing::serviceClient;
using testing::uploadRequest;

// ---------------------------------------------------------------------------
// Rules without I/O

TEST(ServerDecimal, Table) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"67108864", 67108864},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  // The largest 64-bit value parses, and one more yields nothing instead of wrapping round to 0.
  // Leading zeros are accepted, so "007" is 7, while signs, spaces and other notations are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << '"' << c.text << '"';
}

TEST(ServerRoutes, Table) {
  // A small limit puts its edge inside the table: bytes=1000 is a download and bytes=1001 a bad
  // request.
  constexpr std::uint64_t maxDownload = 1000;
  const struct {
    std::string_view method, target, base;
    routeKind kind;
    std::uint64_t bytes;
  } cases[] = {
      {"GET", "/latency", "", routeKind::latency, 0},
      {"GET", "/latency?x=1", "", routeKind::latency, 0},
      {"GET", "/down?bytes=1000", "", routeKind::download, 1000},
      {"GET", "/down?bytes=0", "", routeKind::download, 0},
      {"GET", "/down?x=1&bytes=5&y", "", routeKind::download, 5},
      {"POST", "/upload", "", routeKind::upload, 0},
      {"GET", "/down?bytes=1001", "", routeKind::badRequest, 0},
      {"GET", "/down", "", routeKind::badRequest, 0},
      {"GET", "/down?bytes", "", routeKind::badRequest, 0},
      {"GET", "/down?bytes=5&bytes=5", "", routeKind::badRequest, 0},
      {"GET", "/down?bytes=%35", "", routeKind::badRequest, 0},
      {"POST", "/latency", "", routeKind::wrongMethod, 0},
      {"get", "/latency", "", routeKind::wrongMethod, 0},
      {"HEAD", "/down?bytes=5", "", routeKind::download, 5},
      {"GET", "/upload", "", routeKind::wrongMethod, 0},
      {"GET", "/", "", routeKind::notFound, 0},
      {"GET", "/latency/", "", routeKind::notFound, 0},
      {"GET", "/downs?bytes=5", "", routeKind::notFound, 0},
      {"GET", "http://host/latency", "", routeKind::notFound, 0},
      {"GET", "/st/latency", "/st", routeKind::latency, 0},
      {"POST", "/st/upload", "/st", routeKind::upload, 0},
      {"GET", "/st/down?bytes=9", "/st", routeKind::download, 9},
      {"GET", "/latency", "/st", routeKind::notFound, 0},
      {"GET", "/stlatency", "/st", routeKind::notFound, 0},
  };
  // Kind and size are both compared because a size of 0 is ambiguous: /down?bytes=0 is a real
  // download, while refusals also carry 0. The absolute-form row is not found here, although
  // `planRequest` serves such targets like their path.
  for (const auto& c : cases) {
    const route r = routeFor(c.method, c.target, c.base, maxDownload);
    EXPECT_EQ(r.kind, c.kind) << c.method << ' ' << c.target << " under \"" << c.base << '"';
    EXPECT_EQ(r.bytes, c.bytes) << c.target;
  }
  // The limit of 0 would rule out bytes=1 for a GET, yet a DELETE must still be told which method
  // the path takes.
  EXPECT_EQ(routeFor("PUT", "/upload", "", 0).allow, "POST");
  EXPECT_EQ(routeFor("DELETE", "/down?bytes=1", "", 0).allow, "GET");
}

TEST(ServerResponses, AcknowledgementIsTheJsonRecord) {
  EXPECT_EQ(acknowledgementBody(0), R"({"acceptedBytes":0})");
  EXPECT_EQ(acknowledgementBody(8388608), R"({"acceptedBytes":8388608})");
  const auto res = acknowledgement(16384, true);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // The length field must agree with the body really carried: {"acceptedBytes":16384} is 17
  // characters before the number, 5 digits and a closing brace, so "23".
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  // A 204 carries no length and no body.
  const auto empty = statusResponse(http::status::no_content, true);
  // Counting the field tells an absent one from one present with an empty value, which a lookup by
  // name would not.
  EXPECT_EQ(empty.count(http::field::content_length), 0u);
  EXPECT_TRUE(empty.body().empty());
}

// Taking a vector by value lets the tests pass braced lists. It lives until the parse returns, and
// the views in it point at literals, which last for the whole program.
parsedOptions parse(std::vector<std::string_view> args) { return parseOptions(args); }

TEST(ServerOptions, DefaultsAndEveryOption) {
  const auto defaults = parse({});
  ASSERT_EQ(defaults.error, "");
  EXPECT_EQ(defaults.opts.listen, "127.0.0.1");
  EXPECT_EQ(defaults.opts.port, 8080);
  EXPECT_EQ(defaults.opts.threads, 2u);
  EXPECT_EQ(defaults.opts.maxDownload, gibibyte);
  EXPECT_EQ(defaults.opts.maxUpload, gibibyte);
  EXPECT_EQ(defaults.opts.idleTimeout, 30s);
  EXPECT_EQ(defaults.opts.maxConnections, 256u);
  EXPECT_FALSE(defaults.opts.tls());

  // Mixes the two spellings of an option, `--port=0` and `--listen ::1`, and gives values that
  // differ from the defaults checked above. The base path loses its trailing slash, so "/st/" is
  // stored as "/st", the form `routeFor` is given in its table.
  const auto all = parse({"--listen", "::1", "--port=0", "--tls-cert", "c.pem", "--tls-key", "k.pem",
                          "--base-path", "/st/", "--threads", "4", "--max-download", "10",
                          "--max-upload", "20", "--idle-timeout", "5", "--max-connections", "3"});
  ASSERT_EQ(all.error, "");
  EXPECT_FALSE(all.help);
  EXPECT_EQ(all.opts.listen, "::1");
  EXPECT_EQ(all.opts.port, 0);
  EXPECT_TRUE(all.opts.tls());
  EXPECT_EQ(all.opts.basePath, "/st");
  EXPECT_EQ(all.opts.threads, 4u);
  EXPECT_EQ(all.opts.maxDownload, 10u);
  EXPECT_EQ(all.opts.maxUpload, 20u);
  EXPECT_EQ(all.opts.idleTimeout, 5s);
  EXPECT_EQ(all.opts.maxConnections, 3u);

  // Repeating `--trusted-proxy` adds to the list in the order given. `--proxy-protocol` stands
  // alone, so the word after it must be read as the next option and not as its value.
  const auto proxied = parse({"--trusted-proxy", "10.0.0.0/8", "--proxy-protocol",
                              "--trusted-proxy=::1"});
  ASSERT_EQ(proxied.error, "");
  EXPECT_TRUE(proxied.opts.proxyProtocol);
  ASSERT_EQ(proxied.opts.trustedProxies.size(), 2u);
  EXPECT_TRUE(proxied.opts.trustedProxies[0].contains(boost::asio::ip::make_address("10.9.8.7")));
  EXPECT_TRUE(proxied.opts.trustedProxies[1].contains(boost::asio::ip::make_address("::1")));
  EXPECT_FALSE(defaults.opts.proxyProtocol);

  EXPECT_TRUE(parse({"--help"}).help);
}

TEST(ServerOptions, WrongCommandLines) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--bogus", "1"},
      {"serve"},
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", ""},
      {"--threads", "0"},
      {"--idle-timeout", "0"},
      {"--idle-timeout", "1.5"},
      {"--max-connections", "0"},
      {"--max-download", "-5"},
      {"--max-upload", "1k"},
      {"--listen", "localhost"},
      {"--listen", "127.0.0.256"},
      {"--base-path", "st"},
      {"--base-path", "/a b"},
      {"--tls-cert", "c.pem"},
      {"--tls-key", "k.pem"},
      {"--proxy-protocol"},
      {"--proxy-protocol=yes", "--trusted-proxy", "::1"},
      {"--trusted-proxy", "10.0.0.1/8"},
      {"--trusted-proxy", "10.0.0.0/33"},
      {"--trusted-proxy", "localhost"},
  };
  // Some rows are wrong by themselves, such as port 65536. Others are wrong by what is absent: a
  // certificate without a key, a key without a certificate, or `--proxy-protocol` with no trusted
  // proxy.
  for (const auto& args : cases) {
    const auto parsed = parse(args);
    // One-word command lines have no second element, hence the size check before `args[1]` is
    // printed.
    EXPECT_NE(parsed.error, "") << args.front() << ' ' << (args.size() > 1 ? args[1] : "");
  }
}

TEST(ServerConnections, AdmitsUpToTheLimitAndFreesOnRelease) {
  // Declared before the tickets, so it is destroyed after them and is still there when they give
  // back their places.
  connections open(2);
  auto a = open.admit().ticket;
  auto b = open.admit().ticket;
  ASSERT_TRUE(a && b);
  // Both in an exchange: neither may make room.
  a->idle(false);
  b->idle(false);
  // With both places taken and neither holder idle, admission must fail without changing the
  // count.
  EXPECT_FALSE(open.admit());
  EXPECT_EQ(open.open(), 2u);
  // Destroying the ticket is what frees the place; there is no separate call to release it.
  a.reset();
  EXPECT_EQ(open.open(), 1u);
  EXPECT_TRUE(open.admit());  // admitted and released at once
  EXPECT_EQ(open.open(), 1u);
}

TEST(ServerConnections, StopReachesEveryConnectionAndRefusesNewOnes) {
  connections open(8);
  int stopped = 0;
  auto a = open.admit().ticket;
  auto b = open.admit().ticket;
  auto gone = open.admit().ticket;
  // The actions must have run by the time `stopAll` returns, since the plain counter is read right
  // after it with no waiting.
  a->onStop([&] { ++stopped; });
  b->onStop([&] { ++stopped; });
  gone->onStop([&] { ADD_FAILURE() << "a released connection was told to stop"; });
  // Releasing the ticket must also withdraw its action, or the stop would call into a connection
  // that is gone.
  gone.reset();
  open.stopAll();
  EXPECT_EQ(stopped, 2);
  // Two of eight places are taken, so this refusal comes from the stop and not from the limit.
  EXPECT_FALSE(open.admit());
  // Registering after the stop runs the action at once.
  a->onStop([&] { ++stopped; });
  EXPECT_EQ(stopped, 3);
}

// ---------------------------------------------------------------------------
// The running service

// A started service; the test fails at once if it does not start.
class ServerTest : public ::testing::Test {
 protected:
  void start(options o = loopbackOptions()) {
    const auto failure = svc_.start(o);
    ASSERT_FALSE(failure) << failure.message;
    // Remembered so that `client` dials the address the service listens on, which is ::1 in the
    // IPv6 test. It is set once the start has succeeded.
    host_ = o.listen;
  }
  serviceClient client(std::optional<testing::tlsSettings> tls = std::nullopt) {
    serviceClient c(host_, svc_.port(), std::move(tls));
    // A non-fatal check, because GoogleTest's fatal assertions can stand only in functions
    // returning void.
    EXPECT_TRUE(c.connected());
    return c;
  }
  // Waits, within a generous bound, for the open-connection count.
  bool openConnectionsBecome(std::size_t n) {
    // The service notices a closed peer on its own threads, some time after the client has gone,
    // so the count is polled every 5 ms and not read once. Running out of time returns false and
    // leaves the verdict to the caller.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (svc_.openConnections() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // GoogleTest builds a new fixture for each test, so every test here has its own service, port
  // and connection count.
  service svc_;
  std::string host_;
};

TEST_F(ServerTest, ThreeExchangesOverOneKeptConnection) {
  start();
  auto c = client();
  ASSERT_TRUE(c.send(getRequest("/latency", "X-Speedtest-Phase: warmup\r\n")));
  auto probe = c.read();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 204);
  EXPECT_TRUE(probe->body.empty());

  // Zero checks that an empty download still carries a Content-Length and leaves the stream ready
  // for the next request.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3'000'000}}) {
    ASSERT_TRUE(c.send(getRequest("/down?bytes=" + std::to_string(n))));
    auto down = c.read();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->field("Content-Length"), std::to_string(n));
    EXPECT_EQ(down->body.size(), n);
  }

  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{16384}, std::uint64_t{2'500'000}}) {
    ASSERT_TRUE(c.send(uploadRequest("/upload", n)));
    auto up = c.read();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(up->field("Content-Type"), "application/json");
    EXPECT_EQ(up->body, R"({"acceptedBytes":)" + std::to_string(n) + "}");
  }
  // All seven exchanges, one probe, three downloads and three uploads, must have shared the one
  // connection.
  EXPECT_EQ(svc_.openConnections(), 1u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // The upload body is followed at once by the next request: reading the
  // body must stop exactly at its end.
  start();
  auto c = client();
  // Four requests leave in one write. The two uploads differ in size so that their
  // acknowledgements, 100000 and 3, show which answer belongs to which request.
  ASSERT_TRUE(c.send(uploadRequest("/upload", 100'000) + getRequest("/down?bytes=7") +
                     uploadRequest("/upload", 3) + getRequest("/latency")));
  const std::array<int, 4> want = {200, 200, 200, 204};
  std::vector<std::string> bodies;
  for (int status : want) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies[0], R"({"acceptedBytes":100000})");
  EXPECT_EQ(bodies[1].size(), 7u);
  EXPECT_EQ(bodies[2], R"({"acceptedBytes":3})");
}

TEST_F(ServerTest, ExpectContinueGetsTheGoAheadFirst) {
  start();
  auto c = client();
  // The head goes out alone. The five body bytes are held back until the 100 arrives, so a service
  // that waited for the body first would leave this client without an answer.
  ASSERT_TRUE(c.send(
      "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto go = c.read();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c.send("12345"));
  auto ack = c.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->body, R"({"acceptedBytes":5})");
}

TEST_F(ServerTest, BadDownloadSizesGet400AndKeepTheConnection) {
  options o = loopbackOptions();
  o.maxDownload = 1000;
  start(o);
  const std::string_view targets[] = {
      "/down",           "/down?bytes=",      "/down?bytes=-1",  "/down?bytes=1.5",
      "/down?bytes=0x10", "/down?bytes=%205", "/down?bytes=+5",  "/down?bytes=1001",
      "/down?bytes=18446744073709551616",     "/down?bytes=5&bytes=5",
  };
  // A new connection for each target keeps one failure from spoiling the rows after it. The
  // follow-up asks for exactly the limit of 1000 bytes, which also shows that the edge itself is
  // allowed.
  for (const auto target : targets) {
    auto c = client();
    ASSERT_TRUE(c.send(getRequest(target)));
    auto r = c.read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 400) << target;
    // The request was well formed: the connection serves on.
    ASSERT_TRUE(c.send(getRequest("/down?bytes=1000")));
    auto ok = c.read();
    ASSERT_TRUE(ok) << target;
    EXPECT_EQ(ok->body.size(), 1000u) << target;
  }
}

// Requests the service refuses and then closes the connection on.
TEST_F(ServerTest, RefusalsThatCloseTheConnection) {
  options o = loopbackOptions();
  // One byte more, 1001, is refused from the length in the head.
  o.maxUpload = 1000;
  start(o);
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", 400},
      {"space in the target", "GET /down?bytes= 5 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad version", "GET /latency HTTP/9.9x\r\nHost: t\r\n\r\n", 400},
      {"header over 8 KiB",
       "GET /latency HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"two lengths", "POST /upload HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"upload over the limit", uploadRequest("/upload", 1001), 413},
      {"chunked upload",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411},
      {"upload without length", "POST /upload HTTP/1.1\r\nHost: t\r\n\r\n", 411},
      {"Connection: close", getRequest("/latency", "Connection: close\r\n"), 204},
      {"HTTP/1.0 without keep-alive", "GET /latency HTTP/1.0\r\n\r\n", 204},
      {"body on a GET", "GET /latency HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 204},
  };
  // The last three rows are answered 204 and still closed: the client asked for it, HTTP/1.0
  // closes by default, or a body the service does not read would otherwise be taken for the next
  // request.
  for (const auto& c : cases) {
    auto conn = client();
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.closedByServer()) << c.name;
  }
  // Beyond what the clients saw, the service's own count must fall back to zero, so that no
  // refused connection keeps its place.
  EXPECT_TRUE(openConnectionsBecome(0));
}

TEST_F(ServerTest, UnknownPathsAndWrongMethodsKeepTheConnection) {
  options o = loopbackOptions();
  o.basePath = "/st";
  start(o);
  // One connection carries every row, so a 404 or 405 that closed it would make the next row fail.
  // The POST to /st/latency declares a length of 0 because an unread body would force a close.
  auto c = client();
  const struct {
    std::string request;
    int status;
    std::string allow;
  } cases[] = {
      {getRequest("/st/latency"), 204, ""},
      {getRequest("/latency"), 404, ""},
      {getRequest("/st/nothing"), 404, ""},
      {"POST /st/latency HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, "GET"},
      {getRequest("/st/upload"), 405, "POST"},
      {uploadRequest("/st/upload", 10), 200, ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
    // Rows without an Allow field expect an empty string, so the answer must not carry a method
    // list where none applies.
    EXPECT_EQ(r->field("Allow"), k.allow) << k.request;
  }
}

TEST_F(ServerTest, SilentOrStalledConnectionsAreClosedAfterTheIdleTime) {
  options o = loopbackOptions();
  // Short enough to wait out, and the three clients below are opened together so that their waits
  // overlap.
  o.idleTimeout = 300ms;
  start(o);
  auto silent = client();
  auto halfHeader = client();
  // The blank line that ends a header is left out, so the service has part of a request and goes
  // on waiting for the rest.
  ASSERT_TRUE(halfHeader.send("GET /latency HTTP/1.1\r\nHost: t\r\n"));
  auto afterAnswer = client();
  ASSERT_TRUE(afterAnswer.send(getRequest("/latency")));
  // Taking the answer first leaves nothing but the close to be seen on this connection.
  ASSERT_TRUE(afterAnswer.read());
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(halfHeader.closedByServer());
  EXPECT_TRUE(afterAnswer.closedByServer());

  // A download its client never reads stalls the writes.
  auto stalled = client();
  // 1073741824 bytes is 1 GiB, far more than the socket buffers between the two ends take in, so
  // the service's writes stop making progress. The close is watched through the service's count
  // because the client must not read, which would let the download move again.
  ASSERT_TRUE(stalled.send(getRequest("/down?bytes=1073741824")));
  EXPECT_TRUE(openConnectionsBecome(0));
}

TEST_F(ServerTest, AnUploadThatKeepsMovingOutlastsTheIdleTime) {
  options o = loopbackOptions();
  o.idleTimeout = 1s;
  start(o);
  auto c = client();
  constexpr int pieces = 25;
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(pieces * 1000) + "\r\n\r\n"));
  // Each gap is about a tenth of the idle time, while the whole upload takes more than twice that
  // time. It can finish only if the time starts again whenever bytes arrive. 25 pieces of 1000
  // bytes make up the declared 25000.
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(100ms);  // 2.5 s in all, well past the idle time
    ASSERT_TRUE(c.send(std::string(1000, 'x')));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"acceptedBytes":25000})");
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  options o = loopbackOptions();
  o.maxConnections = 2;
  start(o);
  auto a = client();
  auto b = client();
  // Both clients complete one exchange first, which shows that they were admitted before the third
  // one comes.
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send(getRequest("/latency")));
    ASSERT_TRUE(c->read());
    // Half a next request: busy, so not evicted to make room.
    ASSERT_TRUE(c->send("GET /latency HTTP/1.1\r\n"));
  }
  // Once the service has read them.
  for (auto* c : {&a, &b}) ASSERT_TRUE(testing::pollUntil([&] { return testing::unreadByPeer(c->fd()) == 0u; }, 10s));
  auto refused = client();
  EXPECT_TRUE(refused.closedByServer());

  // Nothing can listen on port 0, so the replacement is an unconnected client; the assignment
  // matters for what it closes.
  a = serviceClient("127.0.0.1", 0);  // closes the first connection
  // The service has to notice the close before the next client arrives, or that client could still
  // find both places taken.
  ASSERT_TRUE(openConnectionsBecome(1));
  auto next = client();
  ASSERT_TRUE(next.send(getRequest("/latency")));
  auto r = next.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST_F(ServerTest, StopClosesEveryConnection) {
  start();
  auto idle = client();
  auto busy = client();
  ASSERT_TRUE(busy.send(getRequest("/down?bytes=1073741824")));
  // Both connections must be registered before the stop, or it could pass without having closed
  // anything.
  ASSERT_TRUE(openConnectionsBecome(2));
  svc_.stop();
  // Read once, without polling: `stop` may return only when no connection is left.
  EXPECT_EQ(svc_.openConnections(), 0u);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(serviceClient("127.0.0.1", svc_.port()).connected());
}

// A connection accepted while the service stops is served or closed before
// stop returns: none is left registered on a thread that has ended. Many
// threads leave most contexts with nothing to do, which is where a late
// connection would be stranded.
TEST(ServerStop, ConnectionsArrivingDuringStopAreNotLeftOpen) {
  options o = loopbackOptions();
  o.threads = 8;
  // The outcome depends on how accepting and stopping interleave, so one pass proves little and
  // the race is run fifty times.
  for (int round = 0; round < 50; ++round) {
    service svc;
    ASSERT_FALSE(svc.start(o));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(svc.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<bool> enough{false};
    std::vector<int> fds;
    // Connects until told to stop or refused; bounded in count.
    std::thread connector([&] {
      // The vector belongs to this thread until it is joined. The bound of 200 keeps the open
      // descriptors limited, as they are closed at the end of each round.
      while (!enough && fds.size() < 200) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // Recorded before connecting, so that a socket whose connect fails is closed with the
        // others.
        fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) break;
      }
    });
    // Waits for three open connections so that the stop falls into a running stream of arrivals,
    // not before the first one. After 10 seconds the round goes on with what it has.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         svc.openConnections() < 3 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    svc.stop();
    EXPECT_EQ(svc.openConnections(), 0u) << "round " << round;
    // Set after the stop has returned, so that connections may keep arriving for as long as it
    // runs.
    enough = true;
    connector.join();
    for (const int fd : fds) ::close(fd);
  }
}

// How many threads of this process are in the system call `number` with
// `first` as its first argument, as the kernel shows each one's call.
std::size_t threadsInCall(long number, std::uintptr_t first) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream call(task.path() / "syscall");
    long seen = -1;
    std::string argument;
    // The kernel shows the call number, then the arguments in hexadecimal. A running thread shows
    // the word "running" instead, and one that has ended cannot be read; in both cases the
    // extraction fails and the thread is not counted.
    if (call >> seen >> argument && seen == number && std::stoull(argument, nullptr, 16) == first) ++n;
  }
  return n;
}

// The summaries' timer may fire while the one I/O thread is held up, after
// stop has asked for its cancel: the cancel then finds no wait to end, and the
// wait ends without an error. Stop still ends the summaries instead of waiting
// for them for ever. A full log pipe holds the thread up, writing, across the
// timer's end; a drained stop logs what it closes, so it waits for the same
// stream's lock once its cancel is queued.
TEST(ServerStop, EndsTheSummariesWhenTheirTimerFiresAsItStops) {
  auto logPipe = testing::makePipe();
  // A small pipe is quick to fill. The call returns the capacity it set, or -1 when it fails.
  ASSERT_GT(::fcntl(logPipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  // Kept as a plain number because the stream takes over the descriptor on the next line, and the
  // number is needed later to find the thread writing to it.
  const int logFd = logPipe.write.get();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(::fdopen(logPipe.write.release(), "w"), &std::fclose);
  ASSERT_NE(log, nullptr);
  auto svc = std::make_unique<service>(log.get());
  options o = loopbackOptions();
  // With a single I/O thread, one blocked write holds up timers and cancels as well.
  o.threads = 1;
  o.accessLog = true;
  ASSERT_FALSE(svc->start(o));
  serviceClient c("127.0.0.1", svc->port());
  ASSERT_TRUE(c.send(getRequest("/latency")));
  ASSERT_EQ(c.read(testing::scaled(5s)).value_or(testing::httpReply{}).status, 204);
  // The summaries' first wait began before this request was served.
  const auto fires = std::chrono::steady_clock::now() + serviceLog::window;
  // The long limit keeps the drain from ending by itself during the test. The client stays
  // connected, so the stop has a connection to close and to log.
  svc->drain(1h);

  // Fill the pipe through a description of its own, which alone does not
  // block. From here on nothing returns early: the pipe is read at last.
  {
    const testing::ownedFd filler(::open(("/proc/self/fd/" + std::to_string(logFd)).c_str(),
                                         O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(filler.get(), 0);
    const std::string chunk(512, 'x');
    // A pipe takes a write of this size whole or not at all, so 512 bytes can be refused while a
    // few would still fit. Halving down to single bytes fills the last gap, and then even a short
    // log line blocks.
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(filler.get(), chunk.data(), size) > 0) {
      }
    }
  }
  // Kept as a value, not asserted: leaving here would skip the clean-up while a thread is blocked
  // on the full pipe.
  const bool sent = c.send(getRequest("/latency"));  // its access line cannot go out
  const auto writing = [&] { return threadsInCall(SYS_write, static_cast<std::uintptr_t>(logFd)); };
  const bool held = sent && testing::pollUntil([&] { return writing() == 1; }, testing::scaled(10s));
  if (held) std::this_thread::sleep_until(fires + 1s);  // the timer runs out while the thread waits
  testing::milestone stopped;
  // The stop runs on a thread of its own because, if it hangs, the test must still be able to
  // report that.
  std::thread stopper([&] {
    svc->stop();
    stopped.pass();
  });
  // Stop has queued its cancel when it waits to log "closing 1 connection":
  // the stream's lock (glibc's, whose first word is what waiters wait on) is
  // held by the thread that writes.
  const auto lockWord = reinterpret_cast<std::uintptr_t>(log.get()->_lock);
  // Seeing a thread wait on the lock word proves the order the test depends on: the cancel is
  // queued behind the blocked write, with the timer already run out.
  const bool queued =
      testing::pollUntil([&] { return threadsInCall(SYS_futex, lockWord) == 1; }, testing::scaled(10s));
  // Started last, since reading empties the pipe, lets the blocked write finish and so releases
  // the I/O thread to handle the expired timer and the queued cancel.
  std::thread reader([fd = logPipe.read.get()] { testing::readAll(fd); });
  const bool ended = stopped.waitFor(testing::scaled(10s));
  EXPECT_TRUE(held) << "the I/O thread never waited on the log";
  EXPECT_TRUE(queued) << "stop never waited on the log";
  EXPECT_TRUE(ended) << "stop did not return";
  if (!ended) {
    // Left behind, with its threads and its log, for the process's end to clear.
    stopper.detach();
    reader.detach();
    (void)svc.release();
    (void)log.release();
    (void)logPipe.read.release();
    return;
  }
  // The order matters. The stopper uses the service, the service writes to the log, and the reader
  // ends when the last write end is closed, so each is finished before what it relies on goes
  // away.
  stopper.join();
  svc.reset();
  std::fclose(log.release());  // the reader sees the end
  reader.join();
}

TEST_F(ServerTest, OddClientsLeaveItServing) {
  start();
  // Random bytes, with and without a plausible start, each on a connection
  // of its own; the seed is fixed so that a failure repeats.
  std::mt19937 random(20240611);
  const std::string_view starts[] = {"", "GET ", "POST /upload HTTP/1.1\r\n",
                                     "GET /down?bytes=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"};
  // `i % 4` picks the start and an even `i` adds the blank line, so the empty start and the POST
  // line get one, sixteen times each, and the other two do not.
  for (int i = 0; i < 64; ++i) {
    std::string bytes(starts[i % std::size(starts)]);
    const auto length = std::uniform_int_distribution<std::size_t>(0, 20000)(random);
    for (std::size_t k = 0; k < length; ++k) {
      // Drawn as int and then narrowed, because the standard distribution is not defined for
      // character types.
      bytes += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    }
    if (i % 2 == 0) bytes += "\r\n\r\n";
    auto c = client();
    // The result is ignored on purpose: the service may refuse the bytes and close while they are
    // still being sent.
    c.send(bytes);
  }
  // Clients that leave in the middle of a body, either way.
  for (const auto& request :
       {getRequest("/down?bytes=100000000"), uploadRequest("/upload", 100'000).substr(0, 50'000)}) {
    auto c = client();
    ASSERT_TRUE(c.send(request));
  }
  EXPECT_TRUE(openConnectionsBecome(0));
  // A normal exchange at the end shows that the earlier connections left the service able to
  // answer.
  auto c = client();
  ASSERT_TRUE(c.send(getRequest("/latency")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST_F(ServerTest, ListensOnIpv6Loopback) {
  options o = loopbackOptions();
  o.listen = "::1";
  start(o);
  // The address is in brackets in the URL, as its colons would otherwise run into the port's.
  EXPECT_EQ(svc_.url(), "http://[::1]:" + std::to_string(svc_.port()));
  auto c = client();
  ASSERT_TRUE(c.send(getRequest("/down?bytes=10")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 10u);
}

TEST(ServerStart, ReportsWhatWentWrong) {
  service first;
  ASSERT_FALSE(first.start(loopbackOptions()));
  EXPECT_EQ(first.url(), "http://127.0.0.1:" + std::to_string(first.port()));

  options taken = loopbackOptions();
  taken.port = first.port();
  // `first` stays alive through this line, so its port is still taken. A failed start returns a
  // value that tests true, which is why success is checked with a false assertion.
  EXPECT_TRUE(service().start(taken));

  options missing = loopbackOptions();
  missing.tlsCert = "/nonexistent/cert.pem";
  missing.tlsKey = "/nonexistent/key.pem";
  EXPECT_TRUE(service().start(missing));

  const testing::testCa ca;
  options mismatched = loopbackOptions();
  mismatched.tlsCert = ca.caFile();  // a certificate, but not the key's
  mismatched.tlsKey = ca.keyFile();
  EXPECT_TRUE(service().start(mismatched));
}

// ---------------------------------------------------------------------------
// HTTPS

class ServerTlsTest : public ServerTest {
 protected:
  void startTls(options o = loopbackOptions()) {
    // The options are a copy, so a test can set its own limits first and have the certificate and
    // key added here. The matching `trust` hands clients the CA file to check that certificate
    // against.
    o.tlsCert = ca_.certFile();
    o.tlsKey = ca_.keyFile();
    start(o);
  }
  testing::tlsSettings trust(int maxVersion = 0) const { return {ca_.caFile(), maxVersion}; }

  testing::testCa ca_;
};

TEST_F(ServerTlsTest, ThreeExchangesOverOneKeptConnection) {
  startTls();
  EXPECT_EQ(svc_.url(), "https://127.0.0.1:" + std::to_string(svc_.port()));
  auto c = client(trust());
  ASSERT_TRUE(c.send(getRequest("/latency")));
  auto probe = c.read();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 204);
  ASSERT_TRUE(c.send(getRequest("/down?bytes=3000000")));
  auto down = c.read();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->body.size(), 3'000'000u);
  // The next request follows the upload in the same write, so the end of the body has to be found
  // inside the decrypted stream as well.
  ASSERT_TRUE(c.send(uploadRequest("/upload", 2'000'000) + getRequest("/latency")));
  auto up = c.read();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, R"({"acceptedBytes":2000000})");
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
}

TEST_F(ServerTlsTest, ClosingAnswersEndTheStream) {
  startTls();
  auto c = client(trust());
  // A 404 by itself keeps the connection, as the plain tests show, so the close here comes from
  // the client's Connection field.
  ASSERT_TRUE(c.send(getRequest("/nothing", "Connection: close\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTlsTest, RefusesLessThanTls12AndPlainHttp) {
  startTls();
  // Built directly and not through `client`, which would record a failure when the handshake is
  // refused.
  serviceClient old(host_, svc_.port(), trust(TLS1_1_VERSION));
  EXPECT_FALSE(old.connected());

  auto plain = client();
  // The TCP connection and the send succeed, but the bytes are not a TLS handshake, so no HTTP
  // answer may come back and the connection must be dropped.
  ASSERT_TRUE(plain.send(getRequest("/latency")));
  EXPECT_FALSE(plain.read());
  EXPECT_TRUE(openConnectionsBecome(0));
}

TEST_F(ServerTlsTest, AClientSilentBeforeTheHandshakeIsClosedAfterTheIdleTime) {
  options o = loopbackOptions();
  // The idle time has to cover the wait for the handshake too, where no request has begun yet.
  o.idleTimeout = 300ms;
  startTls(o);
  auto silent = client();  // plain TCP: no ClientHello ever comes
  EXPECT_TRUE(silent.closedByServer());
}

// ---------------------------------------------------------------------------
// The executable

// Runs the server executable with `args` to its end.
testing::ran runServer(const std::vector<std::string>& args) {
  // By convention the first argument is the program itself, so the caller's options start at the
  // second.
  std::vector<std::string> argv{KST_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run({.path = KST_SERVER_BIN, .argv = argv, .env = testing::environmentWith({})}, 30s);
}

TEST(ServerProgram, HelpDocumentsEveryOption) {
  const auto r = runServer({"--help"});
  EXPECT_EQ(r.how.code, 0);
  EXPECT_EQ(r.err, "");
  for (const char* option : {"--listen", "--port", "--tls-cert", "--tls-key", "--base-path",
                             "--threads", "--max-download", "--max-upload", "--idle-timeout",
                             "--max-connections", "--drain-timeout", "--help"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST(ServerProgram, WrongOptionsExitWith2AndSayWhy) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--no-such-option"}, {"--port", "http"}, {"--tls-cert", "only.pem"}}) {
    const auto r = runServer(args);
    EXPECT_EQ(r.how.code, 2) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    // The message must name the option at fault. Standard output stays empty, so the complaint has
    // to be on standard error.
    EXPECT_NE(r.err.find(args.front()), std::string::npos) << r.err;
  }
}

TEST(ServerProgram, AnnouncesItsPortServesAndStopsOnSigterm) {
  auto out = testing::makePipe();
  auto err = testing::makePipe();
  testing::childProcess program = testing::launch({.path = KST_SERVER_BIN,
                                                   .argv = {KST_SERVER_BIN, "--port", "0", "--threads", "1"},
                                                   .env = testing::environmentWith({}),
                                                   .stdoutFd = out.write.get(),
                                                   .stderrFd = err.write.get()});
  // The child has its own copies of the write ends. If this process kept its two open, reading to
  // the end further down would not finish after the child had exited.
  out.write.reset();
  err.write.reset();
  // The ready line, read byte by byte so nothing after it is swallowed.
  const std::string line = testing::readLine(out.read.get(), 30s).value_or("");
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const auto port = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));

  {
    // The inner block closes this connection before the signal is sent, so the drain has no client
    // to wait for.
    serviceClient conn("127.0.0.1", port);
    ASSERT_TRUE(conn.send(getRequest("/down?bytes=12345")));
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 12345u);
  }

  // With its client gone, nothing is left to drain.
  program.signal(SIGTERM);
  const auto ended = program.waitFor(30s);
  ASSERT_TRUE(ended) << "the server did not stop on SIGTERM";
  EXPECT_EQ(ended->code, 0);
  // The ready line was already taken, so anything left here would be unexpected output.
  EXPECT_EQ(testing::readAll(out.read.get()), "");
  // Its start, the drain and its stop, and no line for the request served
  // between.
  const std::string started = "kestrix-speedtest-server: serving " + line.substr(13) + " (TLS off);";
  // Read after the process has ended, so the log is complete. The expected start uses
  // `line.substr(13)`, which drops "listening on " and leaves the URL.
  const std::string log = testing::readAll(err.read.get());
  EXPECT_TRUE(log.starts_with(started)) << log;
  // An access line for the download would make a fourth line, so the exact count also shows that
  // requests are not logged by default.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("\nkestrix-speedtest-server: stopped accepting; "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\nkestrix-speedtest-server: stopped\n")) << log;
}

}  // namespace
}  // namespace kst::server
