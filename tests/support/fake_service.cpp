#include "support/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

namespace kst::testing {

namespace {

int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

const std::array<char, 65536> zeroBytes{};

}  // namespace

bool fakeConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fakeConnection::writeZeros(std::int64_t n) {
  while (n > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(n, zeroBytes.size()));
    if (!write(std::string_view(zeroBytes.data(), chunk))) return false;
    n -= static_cast<std::int64_t>(chunk);
  }
  return true;
}

bool fakeConnection::discard(std::int64_t n) {
  std::array<char, 65536> buf{};
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    const auto got = ::recv(fd_, buf.data(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    n -= got;
  }
  return true;
}

void fakeConnection::stall() {
  // The service shuts every connection down when it stops, which ends this.
  std::array<char, 4096> buf{};
  for (;;) {
    const auto got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

fakeService::fakeService() {
  listener_ = listenLoopback(64, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

fakeService::~fakeService() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listener_);
}

std::string fakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void fakeService::on(const std::string& path, behaviour b) {
  std::lock_guard lock(mu_);
  behaviours_[path] = std::move(b);
}

std::int64_t fakeService::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void fakeService::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void fakeService::serve(int fd) {
  fakeConnection conn(fd);
  std::string buffered;
  std::array<char, 8192> buf{};
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
      const auto got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0 || buffered.size() > 65536) {
        headEnd = std::string::npos;
        break;
      }
      buffered.append(buf.data(), static_cast<std::size_t>(got));
    }
    if (headEnd == std::string::npos) break;
    fakeRequest req;
    std::string head = buffered.substr(0, headEnd);
    buffered.erase(0, headEnd + 4);
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string field = head.substr(pos, next - pos);
      const auto colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = next + 2;
    }
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), req.contentLength);
    }
    // Body bytes already read with the head belong to the request.
    const auto early = std::min<std::int64_t>(req.contentLength, static_cast<std::int64_t>(buffered.size()));
    buffered.erase(0, static_cast<std::size_t>(early));
    req.bodyLeft = req.contentLength - early;

    const std::string path = req.target.substr(0, req.target.find('?'));
    behaviour b;
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      if (auto it = behaviours_.find(path); it != behaviours_.end()) b = it->second;
    }
    if (!b) {
      if (path == "/latency") b = latency;
      else if (path == "/down") b = download;
      else if (path == "/upload") b = upload;
      else b = [](const fakeRequest&, fakeConnection& c) {
          c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
          return after::keepAlive;
        };
    }
    if (b(req, conn) == after::close) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

after fakeService::latency(const fakeRequest&, fakeConnection& c) {
  c.write("HTTP/1.1 204 No Content\r\n\r\n");
  return after::keepAlive;
}

after fakeService::download(const fakeRequest& req, fakeConnection& c) {
  std::int64_t n = 0;
  const auto q = req.target.find("bytes=");
  if (q != std::string::npos) std::from_chars(req.target.data() + q + 6, req.target.data() + req.target.size(), n);
  if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return after::close;
  return c.writeZeros(n) ? after::keepAlive : after::close;
}

after fakeService::upload(const fakeRequest& req, fakeConnection& c) {
  if (!c.discard(req.bodyLeft)) return after::close;
  const std::string body = "{\"acceptedBytes\":" + std::to_string(req.contentLength) + "}";
  return c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body)
             ? after::keepAlive
             : after::close;
}

blackhole::blackhole() {
  listener_ = listenLoopback(0, port_);
  // Fill the accept queue; nobody ever accepts, so later SYNs are dropped.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

blackhole::~blackhole() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string blackhole::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kst::testing
