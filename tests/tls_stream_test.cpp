// The TLS stream on a socket against the scripted TLS service: large bodies
// both ways through read-ahead and partial writes, how each kind of end reads,
// writes to a reset peer, a closed socket left alone, cancellation, and which
// cipher the client's order brings.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "http/cipher_order.hpp"
#include "http/client.hpp"
#include "http/tls_stream.hpp"
#include "support/env_guard.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct outcome {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// A client socket and TLS stream to a scripted TLS service, driven one
// operation at a time on this thread.
class tlsClient {
 public:
  tlsClient(const scriptedServer& svc, const std::shared_ptr<asio::ssl::context>& ctx) : sock_(ioc_), ctx_(ctx) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), svc.port()));
    stream_.emplace(sock_, ctx_->native_handle());
  }

  template <class Start>
  outcome run(Start start) {
    std::optional<outcome> got;
    start([&](boost::system::error_code ec, std::size_t n) { got = outcome{ec, n}; });
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!got && std::chrono::steady_clock::now() < deadline) ioc_.run_one_for(1s);
    return got.value_or(outcome{asio::error::timed_out, 0});
  }

  outcome handshake() {
    return run([&](auto h) { stream_->async_handshake(std::move(h)); });
  }
  outcome readSome(std::string& buf) {
    return run([&](auto h) { stream_->async_read_some(asio::buffer(buf), std::move(h)); });
  }
  // Reads until the stream ends; the bytes counted, the largest single read.
  outcome readToEnd(std::size_t* largest = nullptr, bool* allX = nullptr) {
    std::string buf(256 * 1024, '\0');
    outcome total;
    for (;;) {
      const outcome o = readSome(buf);
      if (o.ec) return {o.ec, total.n};
      if (largest) *largest = std::max(*largest, o.n);
      if (allX) *allX = *allX && buf.find_first_not_of('x') >= o.n;
      total.n += o.n;
    }
  }

  asio::io_context& ioc() { return ioc_; }
  tcp::socket& socket() { return sock_; }
  tlsStream& stream() { return *stream_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::optional<tlsStream> stream_;
};

class TlsStream : public ::testing::Test {
 protected:
  testCa ca;
  envGuard trust{{"SSL_CERT_FILE", ca.caFile()}};
  scriptedServer::options tls{.tls = scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}};
};

TEST_F(TlsStream, MovesLargeBodiesBothWaysIntact) {
  constexpr std::uint64_t size = 16 << 20;
  std::uint64_t received = 0;
  bool zeros = false;
  scriptedServer svc(
      [&](scriptedConn& c) {
        c.sendFill(size, 'x');
        received = c.discard(size, &zeros);
        c.close();
      },
      tls);
  tlsClient client(svc, makeTlsContext());
  ASSERT_FALSE(client.handshake().ec);
  std::size_t largest = 0;
  std::string first(16 << 20, '\0');
  // Read exactly the body, then send ours while the peer is still reading.
  std::size_t got = 0;
  while (got < size) {
    const outcome o = client.run([&](auto h) {
      client.stream().async_read_some(asio::buffer(first.data() + got, size - got), std::move(h));
    });
    ASSERT_FALSE(o.ec) << o.ec.message();
    largest = std::max(largest, o.n);
    got += o.n;
  }
  EXPECT_EQ(got, size);
  EXPECT_EQ(first.find_first_not_of('x'), std::string::npos);
  // Several records in one read: read-ahead brought them in together.
  EXPECT_GT(largest, 16384u);

  const std::string zero(size, '\0');
  const outcome w = client.run([&](auto h) { asio::async_write(client.stream(), asio::buffer(zero), std::move(h)); });
  ASSERT_FALSE(w.ec) << w.ec.message();
  EXPECT_EQ(w.n, size);
  const outcome end = client.readToEnd();
  EXPECT_EQ(end.ec, asio::error::eof) << end.ec.message();
  EXPECT_EQ(end.n, 0u);
  EXPECT_EQ(received, size);
  EXPECT_TRUE(zeros);
}

TEST_F(TlsStream, TellsHowThePeerEndedTheStream) {
  struct tc {
    const char* name;
    void (*end)(scriptedConn&);
    boost::system::error_code want;
  };
  const tc cases[] = {
      {"close_notify, then close", [](scriptedConn& c) { c.close(); }, asio::error::eof},
      {"close_notify, then half close", [](scriptedConn& c) { c.shutdownWrite(); }, asio::error::eof},
      // Someone else may have cut the connection: the body is not known whole.
      {"TCP close without close_notify", [](scriptedConn& c) { ::shutdown(c.fd(), SHUT_WR); },
       asio::ssl::error::stream_truncated},
      {"reset", [](scriptedConn& c) { c.reset(); }, asio::error::connection_reset},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    scriptedServer svc(
        [&](scriptedConn& c) {
          c.sendFill(100000, 'x');
          t.end(c);
          c.waitClosed();
        },
        tls);
    tlsClient client(svc, makeTlsContext());
    ASSERT_FALSE(client.handshake().ec);
    bool allX = true;
    std::size_t largest = 0;
    // A reset may drop bytes still queued; the other ends deliver them all.
    const outcome o = client.readToEnd(&largest, &allX);
    EXPECT_EQ(o.ec, t.want) << o.ec.message();
    if (t.want != asio::error::connection_reset) {
      EXPECT_EQ(o.n, 100000u);
    }
    EXPECT_TRUE(allX);
    // The end stays told.
    std::string buf(10, '\0');
    EXPECT_TRUE(client.readSome(buf).ec);
  }
}

// SIGPIPE keeps its default action in this process, as in the program: a
// write to a reset peer must fail as a value, not end the process.
TEST_F(TlsStream, WritesToAResetPeerFailWithoutASignal) {
  scriptedServer svc([](scriptedConn& c) { c.reset(); }, tls);
  tlsClient client(svc, makeTlsContext());
  const outcome hs = client.handshake();
  if (hs.ec) GTEST_SKIP() << "reset came during the handshake: " << hs.ec.message();
  const std::string chunk(64 * 1024, '\0');
  outcome o;
  for (int i = 0; i < 200 && !o.ec; ++i) {
    o = client.run([&](auto h) { client.stream().async_write_some(asio::buffer(chunk), std::move(h)); });
    if (!o.ec) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(o.ec == asio::error::connection_reset || o.ec == asio::error::broken_pipe) << o.ec.message();
}

TEST_F(TlsStream, LeavesAClosedSocketAlone) {
  scriptedServer svc([](scriptedConn& c) { c.waitClosed(); }, tls);
  tlsClient client(svc, makeTlsContext());
  ASSERT_FALSE(client.handshake().ec);
  client.socket().close();
  std::string buf(10, '\0');
  EXPECT_EQ(client.readSome(buf).ec, asio::error::bad_descriptor);
  const outcome w = client.run([&](auto h) { client.stream().async_write_some(asio::buffer(buf), std::move(h)); });
  EXPECT_EQ(w.ec, asio::error::bad_descriptor);
}

TEST_F(TlsStream, CancelsAWaitingRead) {
  scriptedServer svc([](scriptedConn& c) { c.waitClosed(); }, tls);
  tlsClient client(svc, makeTlsContext());
  ASSERT_FALSE(client.handshake().ec);
  asio::cancellation_signal stop;
  asio::steady_timer timer(client.ioc(), 50ms);
  timer.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  std::string buf(10, '\0');
  const auto started = std::chrono::steady_clock::now();
  const outcome o = client.run([&](auto h) {
    client.stream().async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(stop.slot(), std::move(h)));
  });
  EXPECT_EQ(o.ec, asio::error::operation_aborted) << o.ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TlsStream, TheClientsOrderPicksTheCipher) {
  struct tc {
    const char* name;
    bool chachaFirst;
    int maxVersion;
    std::string_view cipherHas;
  };
  const tc cases[] = {
      {"TLS 1.3, OpenSSL's order", false, TLS1_3_VERSION, "TLS_AES_256_GCM"},
      {"TLS 1.3, ChaCha20 first", true, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305"},
      {"TLS 1.2, OpenSSL's order", false, TLS1_2_VERSION, "-AES256-GCM-"},
      {"TLS 1.2, ChaCha20 first", true, TLS1_2_VERSION, "-CHACHA20-POLY1305"},
  };
  scriptedServer svc([](scriptedConn& c) { c.waitClosed(); }, tls);
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto ctx = makeTlsContext();
    if (t.chachaFirst) {
      ASSERT_TRUE(offerChaChaFirst(ctx->native_handle()));
    }
    SSL_CTX_set_max_proto_version(ctx->native_handle(), t.maxVersion);
    tlsClient client(svc, ctx);
    ASSERT_FALSE(client.handshake().ec);
    const std::string cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client.stream().native_handle()));
    EXPECT_NE(cipher.find(t.cipherHas), std::string::npos) << cipher;
  }
}

// OPENSSL_ia32cap read the way OpenSSL reads it: what it hides, OpenSSL does
// not use, and ChaCha20 then goes first.
TEST(CipherOrder, SeesAesAsOpenSslDoes) {
  struct tc {
    bool cpu;
    const char* setting;
    bool want;
  };
  const tc cases[] = {
      {true, nullptr, true},
      {false, nullptr, false},
      {true, "", true},
      {true, "~0x200000200000000", false},  // AES-NI and PCLMULQDQ masked
      {true, "~0x200000000000000:~0x0", false},
      {true, "~0x2", true},                 // something else masked
      {true, ":~0x20000", true},            // only the second word
      {true, "0x0", false},                 // the word replaced
      {false, "0x200000000000000", true},   // OpenSSL believes the setting
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.cpu ? "AES-NI, " : "no AES-NI, ") + (t.setting ? t.setting : "unset"));
    EXPECT_EQ(aesInHardware(t.cpu, t.setting), t.want);
  }
}

}  // namespace
}  // namespace kst::testing
