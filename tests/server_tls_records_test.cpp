// How the service cuts an https download body into TLS records: full-size
// records for a connection that takes them quickly, smaller ones for a slow
// one, where a reader that stops at some instant would otherwise miss a
// large share in the record it had only partly received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "tcpinfo_linux/tcpinfo.hpp"
#include "support/loopback.hpp"
#include "support/owned_fd.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"
#include "tls_pacer.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerTlsRecordSize, FollowsTheRate) {
  struct row {
    std::uint64_t bytesPerSecond;
    std::size_t size;
  };
  const row rows[] = {
      {0, 16384},                  // not known yet: the largest
      {1'250'000'000, 16384},      // loopback-fast
      {3'000'000, 16384},          // 200 Mbit/s over 8 connections
      {611'000, 16384},            // where halving stops paying
      {609'000, 8192},
      {312'000, 8192},             // 20 Mbit/s over 8 connections
      {150'000, 4096},
      {38'000, 2048},
      {1, 2048},                   // never below the smallest
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tlsRecordSize(r.bytesPerSecond), r.size) << r.bytesPerSecond << " bytes/s";
  }
}

TEST(ServerAckedBytes, CountsWhatThePeerAcknowledged) {
  auto pair = testing::loopbackPair();
  const std::uint64_t before = bytesAcked(pair.client.get()).first;
  const std::string data(100000, 'x');
  ASSERT_EQ(::send(pair.client.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  std::string got(data.size(), '\0');
  std::size_t read = 0;
  while (read < got.size()) {
    const auto n = ::recv(pair.server.get(), got.data() + read, got.size() - read, 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  // The acknowledgements follow the reads on loopback within moments.
  std::uint64_t after = 0;
  for (int i = 0; i < 200 && (after = bytesAcked(pair.client.get()).first) < before + data.size(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(after - before, data.size());
  EXPECT_EQ(bytesAcked(-1).first, 0u);
}

// The payload sizes of the application-data records one https download
// brought, read at a pace the test sets.
class recordLog {
 public:
  explicit recordLog(std::uint16_t port, int receiveBuffer) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    // Only the record sizes are of interest here, not who the server is.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    fd_ = testing::ownedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, so the window the client offers stays small.
    if (receiveBuffer > 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    SSL_set_msg_callback(ssl_, &recordLog::onMessage);
    SSL_set_msg_callback_arg(ssl_, this);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  recordLog(const recordLog&) = delete;
  recordLog& operator=(const recordLog&) = delete;
  ~recordLog() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  bool connected() const { return connected_; }

  // Sends the request and reads the whole answer, `step` bytes a call with
  // `pause` between calls; false when the connection ends early.
  bool download(std::uint64_t bytes, int step, std::chrono::milliseconds pause) {
    const std::string request =
        "GET /down?bytes=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string head;
    std::vector<char> buf(static_cast<std::size_t>(step));
    std::uint64_t body = 0;
    bool inBody = false;
    while (!inBody || body < bytes) {
      const int n = SSL_read(ssl_, buf.data(), step);
      if (n <= 0) return false;
      if (inBody) {
        body += static_cast<std::uint64_t>(n);
      } else {
        head.append(buf.data(), static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
          inBody = true;
          body = head.size() - end - 4;
        }
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return body == bytes;
  }

  // Payload bytes of each application-data record received, in order.
  const std::vector<std::size_t>& records() const { return records_; }

 private:
  static void onMessage(int writing, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
    // TLS 1.3 calls back with each record's plaintext content type (one byte)
    // after its header: the header before it gives the record's length,
    // which is its payload plus the content type byte and a 16-byte tag.
    auto* self = static_cast<recordLog*>(arg);
    if (writing) return;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (type == SSL3_RT_HEADER && len == 5) {
      self->lastLength_ = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
    } else if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && bytes[0] == SSL3_RT_APPLICATION_DATA) {
      self->records_.push_back(self->lastLength_ - 17);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  testing::ownedFd fd_;
  bool connected_ = false;
  std::size_t lastLength_ = 0;
  std::vector<std::size_t> records_;
};

class ServerTlsRecords : public ::testing::Test {
 protected:
  testing::testCa ca_;
  testing::serviceProcess service_{KST_SERVER_BIN,
                                   testing::serviceProcess::tlsFiles{ca_.certFile(), ca_.keyFile()}};
};

TEST_F(ServerTlsRecords, AFastReaderGetsFullRecords) {
  recordLog log(service_.port(), 0);
  ASSERT_TRUE(log.connected());
  constexpr std::uint64_t size = 8u << 20;
  ASSERT_TRUE(log.download(size, 65536, 0ms));
  std::size_t full = 0;
  for (const auto n : log.records()) {
    EXPECT_LE(n, 16384u);
    full += n == 16384;
  }
  // The header's record and the body's last one may be short; nearly all the
  // body goes in full records.
  EXPECT_GE(full, size / 16384 - 8);
}

TEST_F(ServerTlsRecords, ASlowReaderGetsSmallerRecords) {
  // A small window read about 1 KiB every 4 ms: the service sees the
  // connection deliver a few hundred KB a second at most.
  recordLog log(service_.port(), 4096);
  ASSERT_TRUE(log.connected());
  constexpr std::uint64_t size = 384u << 10;
  ASSERT_TRUE(log.download(size, 1024, 4ms));
  const auto& records = log.records();
  ASSERT_GT(records.size(), 4u);
  // The first records go out before the service knows the pace; once it
  // does, records are at most half the largest.
  const std::size_t settled = records.size() / 2;
  std::uint64_t body = 0;
  for (std::size_t i = settled; i < records.size(); ++i) {
    EXPECT_LE(records[i], 8192u) << "record " << i << " of " << records.size();
    body += records[i];
  }
  EXPECT_GT(body, 0u);
}

}  // namespace
}  // namespace kst::server
