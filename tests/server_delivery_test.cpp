// A download's progress is what its client received: a reader slower than
// the link but above the minimum rate keeps its connection, a client that
// never reads is cut once the idle time passes, and neither makes the
// service queue more than a little unsent data for it, over plain TCP or
// TLS.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "options.hpp"
#include "service.hpp"
#include "support/loopback.hpp"
#include "support/owned_fd.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"
#include "support/test_ca.hpp"
#include "support/waiting.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using testing::getRequest;

// The most a client that stops reading may leave queued for it.
constexpr std::uint64_t unsentAllowed = 128 * 1024;

// A blocking connection from 127.0.0.2 to the service with a receive buffer
// of about `receiveBuffer` bytes, so that the reader, not the kernel, sets
// the pace; invalid when a step fails.
testing::ownedFd connectSmall(unsigned short port, int receiveBuffer) {
  testing::ownedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  // Before connecting: the window scale is agreed on in the handshake.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return {};
  }
  timeval wait{.tv_sec = 0, .tv_usec = 20'000};  // each read waits 20 ms at most
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

// What a paced reader got of a response: the bytes after its header, and
// whether the server ended the connection before `body` of them came.
struct pacedRead {
  std::uint64_t body = 0;
  bool cut = false;
};

// Reads `body` bytes of a response at `bytesPerSecond` on average from its
// first byte on, catching up after any delay of its own, within `bound`.
pacedRead readAtPace(int fd, std::uint64_t body, std::uint64_t bytesPerSecond,
                     std::chrono::seconds bound) {
  pacedRead out;
  std::string head;
  bool inBody = false;
  std::uint64_t got = 0;  // of the whole response, the pace counts them all
  std::optional<steadyClock::time_point> first;
  char chunk[4096];
  for (const auto until = steadyClock::now() + bound; out.body < body && steadyClock::now() < until;) {
    std::uint64_t allowed = sizeof chunk;
    if (first) {
      const auto elapsed = std::chrono::duration<double>(steadyClock::now() - *first).count();
      const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(bytesPerSecond));
      allowed = std::min<std::uint64_t>(sizeof chunk, due > got ? due - got : 0);
    }
    if (allowed == 0) {
      std::this_thread::sleep_for(5ms);  // ahead of the pace: wait for it
      continue;
    }
    const auto n = ::recv(fd, chunk, allowed, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      out.cut = true;
      break;
    }
    if (n < 0) continue;
    if (!first) first = steadyClock::now();
    got += static_cast<std::uint64_t>(n);
    if (inBody) {
      out.body += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(chunk, static_cast<std::size_t>(n));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      inBody = true;
      out.body = head.size() - (end + 4);
    }
  }
  return out;
}

// The send queues of the service's ends of the connections `held`: bytes
// not yet acknowledged by the client, which for a client that reads nothing
// are the bytes not yet sent.
std::vector<std::uint64_t> sendQueues(const std::vector<testing::serviceClient>& held) {
  std::vector<std::uint64_t> out;
  for (const auto& c : held) {
    if (const auto end = testing::peerSocket(c.fd()); end && end->state == 1) out.push_back(end->unsent);
  }
  return out;
}

bool becomes(service& svc, std::size_t open, std::chrono::seconds bound) {
  for (const auto until = steadyClock::now() + bound; steadyClock::now() < until;) {
    if (svc.openConnections() == open) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ServerDelivery, AReaderAtHalfAgainTheMinimumRateIsNeverCut) {
  options o = testing::loopbackOptions();
  // A short idle time as well: the last bytes of a download trickle out to
  // the reader long after the service handed them to the kernel.
  o.idleTimeout = 1s;
  o.minRate = 64 * 1024;
  o.rateWindow = 1s;
  service svc;
  ASSERT_FALSE(svc.start(o));
  const std::uint64_t body = 384 * 1024;  // about four seconds at the pace
  const auto fd = connectSmall(svc.port(), 16 * 1024);
  ASSERT_GE(fd.get(), 0);
  const auto request = getRequest("/down?bytes=" + std::to_string(body));
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto read = readAtPace(fd.get(), body, o.minRate * 3 / 2, 60s);
  EXPECT_FALSE(read.cut) << "cut after " << read.body << " bytes";
  EXPECT_EQ(read.body, body);
}

struct nonReaderCase {
  const char* name;
  bool tls;
};

class ServerNonReaders : public ::testing::TestWithParam<nonReaderCase> {
 protected:
  std::optional<testing::tlsSettings> clientTls() const {
    if (!GetParam().tls) return std::nullopt;
    return testing::tlsSettings{.caFile = ca_.caFile()};
  }
  options serviceOptions() const {
    options o = testing::loopbackOptions();
    if (GetParam().tls) {
      o.tlsCert = ca_.certFile();
      o.tlsKey = ca_.keyFile();
    }
    return o;
  }
  // `n` clients that ask for a large download and never read a byte.
  std::vector<testing::serviceClient> nonReaders(const service& svc, int n) const {
    std::vector<testing::serviceClient> out;
    for (int i = 0; i < n; ++i) {
      out.emplace_back("127.0.0.1", svc.port(), clientTls(), "127.0.0.2");
      EXPECT_TRUE(out.back().connected()) << out.back().failure();
      EXPECT_TRUE(out.back().send(getRequest("/down?bytes=1073741824")));
    }
    return out;
  }

  testing::testCa ca_;
};

TEST_P(ServerNonReaders, PinLittleUnsentData) {
  constexpr int clients = 256;
  options o = serviceOptions();
  o.idleTimeout = 120s;  // they stay while we look
  o.maxConnections = clients;
  o.maxPerAddress = clients;
  service svc;
  ASSERT_FALSE(svc.start(o));
  const auto held = nonReaders(svc, clients);
  ASSERT_TRUE(becomes(svc, clients, 30s));
  // Once every client's receive buffer is full the queues stop growing. A
  // sample taken before that counts bytes still in flight to a client that
  // will take them, so only a settled one is judged: every connection listed
  // twice running, the largest queue unchanged and the total within 1%. (On
  // a busy machine the kernel may still nudge a queue now and then, as it
  // collapses a full receive queue and opens the window a little.)
  struct sample {
    std::size_t listed = 0, empty = 0;
    std::uint64_t total = 0, most = 0;
  };
  const auto take = [&] {
    sample s;
    for (auto q : sendQueues(held)) {
      ++s.listed;
      s.empty += q == 0 ? 1 : 0;
      s.total += q;
      s.most = std::max(s.most, q);
    }
    return s;
  };
  const auto all = static_cast<std::size_t>(clients);
  sample now = take(), before;
  bool settled = false;
  for (const auto until = steadyClock::now() + 60s; !settled && steadyClock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    before = std::exchange(now, take());
    settled = now.listed == all && before.listed == all && now.most == before.most &&
              now.total > 0 && std::max(now.total, before.total) - std::min(now.total, before.total) <= now.total / 100;
  }
  ASSERT_TRUE(settled) << "the queues never settled; last two samples: " << before.listed << " and "
                       << now.listed << " listed, " << before.empty << " and " << now.empty
                       << " empty, " << before.total << " and " << now.total << " bytes in all, "
                       << before.most << " and " << now.most << " on one";
  std::printf("%d non-readers (%s): %llu bytes queued in all, at most %llu on one\n", clients,
              GetParam().name, static_cast<unsigned long long>(now.total),
              static_cast<unsigned long long>(now.most));
  EXPECT_LE(now.most, unsentAllowed);
}

TEST_P(ServerNonReaders, AreCutOnceTheIdleTimePasses) {
  options o = serviceOptions();
  o.idleTimeout = 1s;
  service svc;
  ASSERT_FALSE(svc.start(o));
  const auto held = nonReaders(svc, 16);
  const auto asked = steadyClock::now();  // the last request is out
  // Each download has begun (or its connection ended) once its client has
  // something to read. They need not all be open at once: on a slow build
  // the first may reach its idle time before the last has shaken hands.
  for (const auto& c : held) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(testing::scaled(10s) / 1ms)), 1);
  }
  ASSERT_TRUE(becomes(svc, 0, 30s));
  const auto took = steadyClock::now() - asked;
  std::printf("16 non-readers (%s) with a 1 s idle time cut %.2f s after the last request\n",
              GetParam().name, std::chrono::duration<double>(took).count());
  // The idle time and a second, and room for a busy machine.
  EXPECT_LT(took, testing::scaled(4s));
}

INSTANTIATE_TEST_SUITE_P(Paths, ServerNonReaders,
                         ::testing::Values(nonReaderCase{"plain", false}, nonReaderCase{"tls", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kst::server
