// A minimal receiver for the client's uploads: one blocking thread per
// connection, recv into a 256 KiB buffer, no parser beyond what the client
// sends. It answers GET /latency with 204 and POST /upload (Content-Length)
// with the acknowledgement, so that the client's cost can be measured
// against a receiver that does nothing else.
//
//   upload_sink [port]        # 127.0.0.1, default port 0; prints "listening on 127.0.0.1:PORT"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t readSize = 256 * 1024;

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The value of Content-Length in a request head, 0 when there is none.
long long contentLength(std::string_view head) {
  constexpr std::string_view name = "\r\ncontent-length:";
  for (std::size_t i = 0; i + name.size() <= head.size(); ++i) {
    if (strncasecmp(head.data() + i, name.data(), name.size()) == 0) {
      return std::strtoll(std::string(head.substr(i + name.size(), 24)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

void serve(int fd) {
  std::vector<char> buf(readSize);
  std::string pending;
  for (;;) {
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf.data(), static_cast<std::size_t>(n));
      end = pending.find("\r\n\r\n");
    }
    const std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    long long left = contentLength(head);
    const long long size = left;
    const long long buffered = std::min<long long>(left, static_cast<long long>(pending.size()));
    pending.erase(0, static_cast<std::size_t>(buffered));
    left -= buffered;
    while (left > 0) {
      const ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<long long>(left, readSize)), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      left -= n;
    }
    std::string answer;
    if (head.rfind("POST /upload", 0) == 0) {
      const std::string body = "{\"acceptedBytes\":" + std::to_string(size) + "}";
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    } else if (head.rfind("GET /latency", 0) == 0) {
      answer = "HTTP/1.1 204 No Content\r\n\r\n";
    } else {
      answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    if (!sendAll(fd, answer)) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 128) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("upload_sink");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
