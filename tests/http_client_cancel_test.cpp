// Cancelling an exchange's scope from another thread ends the exchange in
// whatever phase it stalls, with the scope's error; its connection is closed
// once, and the client dials afresh for the next request.
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "http/abandonable.hpp"
#include "runtime/asio_error.hpp"
#include "runtime/scoped.hpp"
#include "support/client_rig.hpp"
#include "support/env_guard.hpp"
#include "support/forward_proxy.hpp"
#include "support/loopback.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// `at`: passed by a script once the exchange has reached the phase under test.
// Cancels `sc` once the exchange is surely inside the stalled operation, and
// returns what the exchange ended with. An exchange the cancellation did not
// reach fails the test; stopping the servers (`unblock`) then ends it.
fetched cancelInFlight(std::future<fetched> f, ownedScope& sc, const milestone* at, const std::function<void()>& unblock) {
  if (at) {
    EXPECT_TRUE(at->waitFor(10s)) << "the exchange never reached the phase";
  }
  std::this_thread::sleep_for(50ms);
  sc.cancel();
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancellation did not end the exchange";
    unblock();
  }
  return clientRig::wait(std::move(f));
}

TEST(HttpClientCancel, EndsEveryStalledPhase) {
  testCa ca;
  const envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};  // the client trusts the test CA
  const scriptedServer::options withTls{.tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}};
  using script = scriptedServer::script;
  struct tc {
    const char* name;
    bool tls;           // the service speaks TLS
    bool stallAsProxy;  // the stalling server is the proxy, the service is never reached
    bool httpsProxy;    // through an https proxy: the stalling one, or one in front of the service
    std::string method;
    std::optional<std::int64_t> upload;
    std::function<script(milestone&)> stall;
    bool discard = false;  // the body is taken with discard()
  };
  const std::string bigHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
  // The service reads the request, sends `answer`, then holds the connection.
  const auto answerThenHold = [](std::string answer) {
    return [answer](milestone& m) -> script {
      return [&m, answer](scriptedConn& c) {
        c.readRequest();
        c.send(answer);
        m.pass();
        c.hold();
      };
    };
  };
  const std::vector<tc> cases{
      {"response head read", false, false, false, "GET", {},
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readRequest(); m.pass(); c.hold(); }; }},
      {"length-framed body read", false, false, false, "GET", {},
       answerThenHold(bigHead + "0123456789")},
      {"chunked body read", false, false, false, "GET", {},
       answerThenHold("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")},
      {"body read until the close", false, false, false, "GET", {},
       answerThenHold("HTTP/1.1 200 OK\r\n\r\nabc")},
      {"length-framed body discarded", false, false, false, "GET", {},
       answerThenHold(bigHead + "0123456789"),
       true},
      {"chunked body discarded", false, false, false, "GET", {},
       answerThenHold("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\nhello"),
       true},
      // Bytes keep coming, so the client never waits on its socket.
      {"flowing body discarded", false, false, false, "GET", {},
       [&](milestone& m) -> script {
         return [&m](scriptedConn& c) {
           c.readRequest();
           c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
           m.pass();
           c.sendFill(1000000000000);  // until the client closes
         };
       },
       true},
      {"request body write", false, false, false, "POST", 256ll << 20,
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readHead(); m.pass(); c.hold(); }; }},
      {"TLS handshake", true, false, false, "GET", {},
       // A plain server: the client's hello arrives and nothing answers it.
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readSome(); m.pass(); c.hold(); }; }},
      {"TLS body read", true, false, false, "GET", {},
       answerThenHold(bigHead + "0123456789")},
      {"TLS body discarded", true, false, false, "GET", {},
       answerThenHold(bigHead + "0123456789"),
       true},
      {"TLS request body write", true, false, false, "POST", 256ll << 20,
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readHead(); m.pass(); c.hold(); }; }},
      {"proxy CONNECT", true, true, false, "GET", {},
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readHead(); m.pass(); c.hold(); }; }},
      {"https proxy TLS handshake", false, true, true, "GET", {},
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readSome(); m.pass(); c.hold(); }; }},
      {"TLS in TLS body read", true, false, true, "GET", {},
       answerThenHold(bigHead + "0123456789")},
      {"TLS in TLS request body write", true, false, true, "POST", 256ll << 20,
       [](milestone& m) -> script { return [&m](scriptedConn& c) { c.readHead(); m.pass(); c.hold(); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    milestone reached;
    // The TLS handshake case needs a plain server behind an https URL.
    const bool serverTls = c.tls && !c.stallAsProxy && std::string(c.name) != "TLS handshake";
    auto stalling = std::make_unique<scriptedServer>(c.stall(reached), serverTls ? withTls : scriptedServer::options{});
    scriptedServer answering([](scriptedConn& conn) {
      while (conn.readRequest()) conn.send(response("200 OK", "fine"));
    });
    const std::string port = std::to_string(stalling->port());
    const std::string url = c.stallAsProxy ? (c.tls ? "https" : "http") + std::string("://127.0.0.1:9/latency")
                                           : (c.tls ? "https" : "http") + std::string("://127.0.0.1:") + port + "/x";
    std::optional<forwardProxy> front;
    if (c.httpsProxy && !c.stallAsProxy) front.emplace(forwardProxy::options{.tls = withTls.tls});
    std::string proxyUrl = front ? front->url() : stalling->url();
    if (c.httpsProxy && c.stallAsProxy) proxyUrl.replace(0, proxyUrl.find(':'), "https");
    const bool proxied = c.stallAsProxy || c.httpsProxy;
    auto log = std::make_shared<hookLog>();
    clientRig rig(settingsFor(log,
                              [&](const boost::urls::url_view& u) {
                                if (!proxied || (u.port() != "9" && u.port() != port)) return proxyChoice{};
                                return proxyChoice{boost::urls::url(boost::urls::parse_uri(proxyUrl).value()), {}};
                              },
                              makeTlsContext()));
    auto sc = scope::background().child();
    auto f = rig.start({.method = c.method, .url = url, .upload = c.upload, .keep = 0, .discard = c.discard}, sc);
    const auto got = cancelInFlight(std::move(f), sc, &reached, [&] { stalling.reset(); });
    EXPECT_TRUE(got.err.is(errCanceled)) << got.err.message();
    EXPECT_EQ(log->dials.load(), 1);
    EXPECT_EQ(log->closings.load(), 1);
    EXPECT_EQ(log->faults.load(), 0);

    const auto next = rig.fetch({.url = answering.url("/next")});
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.body, "fine");
    EXPECT_EQ(log->obtained().back(), false);
  }
}

// A connect to a black hole waits on retransmissions.
TEST(HttpClientCancel, EndsAStalledConnect) {
  const blackhole hole;

  auto log = std::make_shared<hookLog>();
  clientRig rig(settingsFor(log));
  auto sc = scope::background().child();
  auto f = rig.start({.url = hole.url() + "/latency"}, sc);
  EXPECT_TRUE(pollUntil([&] { return hole.waiting() == 1; }, 10s)) << "the connect never began";
  EXPECT_EQ(log->dials.load(), 0) << "the connect did not stall";
  const auto got = cancelInFlight(std::move(f), sc, nullptr, [&] { hole.shutdown(); });
  EXPECT_TRUE(got.err.is(errCanceled)) << got.err.message();
  EXPECT_EQ(log->dials.load(), 0);
  EXPECT_EQ(log->closings.load(), 0);
  EXPECT_EQ(hole.waiting(), 0u) << "the cancelled connect's socket is still open";
}

asio::awaitable<error> waitForever(asio::any_io_executor ex, std::function<void(boost::system::error_code, int)>* late) {
  auto [ec, value] = co_await awaitAbandonable<int>(ex, [late](auto done) { *late = done; });
  co_return ioError("wait", ec);
}

// Name resolution cannot be cancelled in flight; the client waits for it in a
// way a cancellation ends at once, and a late answer then changes nothing.
TEST(HttpClientCancel, EndsAWaitForAnUncancellableOperation) {
  runtime rt(2);
  auto strand = asio::make_strand(rt.executor());
  std::function<void(boost::system::error_code, int)> late;
  auto sc = scope::background().child();
  std::promise<error> ended;
  asio::co_spawn(strand, underScope(sc, waitForever(strand, &late)),
                 [&](std::exception_ptr, error e) { ended.set_value(e); });
  // The wait has begun once it handed out its completion, on the strand.
  const auto waiting = [&] {
    std::promise<bool> begun;
    asio::post(strand, [&] { begun.set_value(static_cast<bool>(late)); });
    return begun.get_future().get();
  };
  EXPECT_TRUE(pollUntil(waiting, 10s));
  sc.cancel();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().is(errCanceled));
  std::promise<void> answered;
  asio::post(strand, [&] {
    late({}, 42);
    answered.set_value();
  });
  answered.get_future().wait();
}

}  // namespace
}  // namespace kst::testing
