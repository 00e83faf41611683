// The upload body of zeros and how a request carrying it leaves on a plain
// socket: slices of one shared region, or sendfile from a sealed memory file,
// checked byte for byte over loopback with fast, slow and resetting readers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/request_writer.hpp"
#include "speedtest/zeros.hpp"
#include "support/loopback.hpp"

namespace kst {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool allZero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(Zeros, HandsOutExactlyItsCountInBoundedSlicesEachTime) {
  const std::size_t region = zeroPage().size();
  ASSERT_GE(region, std::size_t{65536});
  for (const std::int64_t count : {std::int64_t{0}, std::int64_t{1}, std::int64_t{65536},
                                   static_cast<std::int64_t>(2 * region + 3)}) {
    for (const std::size_t max : {std::size_t{7}, std::size_t{65536}, 4 * region}) {
      SCOPED_TRACE(std::to_string(count) + " bytes in slices of at most " + std::to_string(max));
      zeros z(count);
      for (int round = 0; round < 2; ++round) {
        std::int64_t total = 0;
        for (auto slice = z.take(max); !slice.empty(); slice = z.take(max)) {
          ASSERT_LE(slice.size(), std::min(max, region));
          ASSERT_TRUE(allZero(slice));
          total += static_cast<std::int64_t>(slice.size());
          ASSERT_EQ(z.left(), count - total);
        }
        EXPECT_EQ(total, count);
        EXPECT_TRUE(z.restart());
        EXPECT_EQ(z.left(), count);
      }
    }
  }
}

// Skipping counts off bytes that leave from the file, in steps as large as
// the file, which is larger than a slice.
TEST(Zeros, SkipsExactlyItsCountInStepsOfAtMostTheAskedSize) {
  const std::size_t file = zeroFile().size;
  ASSERT_GT(file, zeroPage().size());
  for (const std::int64_t count : {std::int64_t{0}, std::int64_t{1}, static_cast<std::int64_t>(2 * file + 3)}) {
    SCOPED_TRACE(count);
    zeros z(count);
    std::int64_t total = 0;
    std::vector<std::size_t> steps;
    for (std::size_t n = z.skip(file); n > 0; n = z.skip(file)) {
      steps.push_back(n);
      total += static_cast<std::int64_t>(n);
      ASSERT_EQ(z.left(), count - total);
    }
    EXPECT_EQ(total, count);
    EXPECT_TRUE(std::all_of(steps.begin(), steps.end(), [&](std::size_t n) { return n <= file; }));
    if (count > static_cast<std::int64_t>(file)) {
      EXPECT_EQ(steps.front(), file);
    }
  }
}

TEST(Zeros, TheFileReadsAsZerosAndCannotBeChanged) {
  const auto f = zeros(1).file();
  ASSERT_GE(f.fd, 0);
  EXPECT_EQ(zeroFile().fd, f.fd);  // one per process
  struct stat st {};
  ASSERT_EQ(::fstat(f.fd, &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), f.size);
  std::vector<std::byte> bytes(f.size + 1, std::byte{1});
  EXPECT_EQ(::pread(f.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(f.size));
  EXPECT_TRUE(allZero(std::span(bytes).first(f.size)));
  EXPECT_EQ(::pwrite(f.fd, "x", 1, 0), -1);
  EXPECT_NE(::ftruncate(f.fd, 0), 0);
  EXPECT_NE(::ftruncate(f.fd, static_cast<off_t>(2 * f.size)), 0);
}

// A plain TCP stream as the connection presents one: writes, and (when
// `offerSocket`) the socket itself for sendfile. Counts what went by writes.
class plainStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  plainStream(asio::io_context& ioc, int fd, bool offerSocket) : sock_(ioc), offer_(offerSocket) {
    sock_.assign(asio::ip::tcp::v4(), fd);
  }
  executor_type get_executor() { return sock_.get_executor(); }
  asio::ip::tcp::socket* plainSocket() { return offer_ ? &sock_ : nullptr; }
  asio::ip::tcp::socket& socket() { return sock_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          sock_.async_write_some(b, [this, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
            byWrites += n;
            std::move(h)(ec, n);
          });
        },
        token, buffers);
  }

  std::uint64_t byWrites = 0;

 private:
  asio::ip::tcp::socket sock_;
  bool offer_;
};

// What the reading end saw.
struct seen {
  std::string head;
  std::uint64_t body = 0;
  bool zeros = true;
};

// Reads until the end of stream, or until `limit` bytes and then resets.
seen readAll(int fd, std::size_t headSize, std::chrono::microseconds pause, std::uint64_t limit) {
  seen s;
  std::vector<char> buf(16384);
  for (std::uint64_t total = 0; total < limit;) {
    const ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), limit - total), 0);
    if (r <= 0) break;
    std::size_t at = 0;
    while (s.head.size() < headSize && at < static_cast<std::size_t>(r)) s.head.push_back(buf[at++]);
    s.body += static_cast<std::size_t>(r) - at;
    s.zeros = s.zeros && std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(at), buf.begin() + r,
                                     [](char c) { return c == 0; });
    total += static_cast<std::uint64_t>(r);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  if (limit != UINT64_MAX) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  return s;
}

TEST(ZeroUpload, LeavesWholeOverLoopback) {
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3146505\r\n\r\n";
  const std::int64_t size = 3 * (std::int64_t{1} << 20) + 777;
  struct tc {
    const char* name;
    bool offerSocket;
    int sendBuffer;  // 0: the system's
    std::chrono::microseconds pause;
    std::uint64_t readLimit;
  };
  const tc cases[] = {
      {"sendfile", true, 0, 0us, UINT64_MAX},
      {"sendfile, short sends to a slow reader", true, 4096, 200us, UINT64_MAX},
      {"writes, when the stream offers no socket", false, 4096, 200us, UINT64_MAX},
      {"sendfile, the reader resets mid-body", true, 4096, 0us, 1500000},
      {"writes, the reader resets mid-body", false, 4096, 0us, 1500000},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto ends = testing::loopbackPair();
    if (t.sendBuffer) {
      ASSERT_EQ(::setsockopt(ends.client.get(), SOL_SOCKET, SO_SNDBUF, &t.sendBuffer, sizeof t.sendBuffer), 0);
    }
    seen got;
    std::thread reader([&] {
      got = readAll(ends.server.get(), head.size(), t.pause, t.readLimit);
      ends.server.reset();
    });
    asio::io_context ioc;
    plainStream out(ioc, ends.client.release(), t.offerSocket);
    zeros body(size);
    std::optional<boost::system::error_code> ec;
    std::uint64_t written = 0;
    asio::co_spawn(ioc, writeRequest(out, head, &body, &written), [&](std::exception_ptr e, boost::system::error_code r) {
      if (e) std::rethrow_exception(e);
      ec = r;
      boost::system::error_code ignored;
      out.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    });
    ioc.run_for(30s);
    reader.join();
    ASSERT_TRUE(ec) << "the writer did not finish";
    const std::uint64_t whole = head.size() + static_cast<std::uint64_t>(size);
    if (t.readLimit == UINT64_MAX) {
      EXPECT_FALSE(*ec) << ec->message();
      EXPECT_EQ(written, whole);
      EXPECT_EQ(got.head, head);
      EXPECT_EQ(got.body, static_cast<std::uint64_t>(size));
      EXPECT_EQ(body.left(), 0);
    } else {
      // A failure as a value (no SIGPIPE ends this process), after part of it.
      EXPECT_TRUE(*ec == asio::error::connection_reset || *ec == asio::error::broken_pipe) << ec->message();
      EXPECT_LT(written, whole);
      EXPECT_GE(written, t.readLimit);
    }
    EXPECT_TRUE(got.zeros);
    // By sendfile, nothing went by the stream's writes: the head went on the
    // socket itself, and not one byte of the body was copied.
    if (t.offerSocket) {
      EXPECT_EQ(out.byWrites, 0U);
    } else {
      EXPECT_EQ(out.byWrites, written);
    }
  }
}

// sendfile has no MSG_NOSIGNAL: on a side already shut the kernel raises
// SIGPIPE with EPIPE, and this process (like the program) keeps the signal's
// default action. The send fails as a value and leaves no signal pending.
TEST(ZeroUpload, SendfileOnAShutSideFailsWithoutASignal) {
  auto ends = testing::loopbackPair();
  ASSERT_EQ(::shutdown(ends.client.get(), SHUT_WR), 0);
  const auto f = zeroFile();
  ASSERT_GE(f.fd, 0);
  const auto [sent, err] = detail::sendFileOnce(ends.client.get(), f.fd, 0, 4096);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(err, EPIPE);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace kst
