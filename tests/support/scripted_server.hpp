// A scripted test service on loopback. Every accepted connection runs the
// test's script on a thread of its own, in blocking style: the script reads
// requests (parsed heads, or raw bytes) and writes raw bytes, so a test can
// frame bodies short or long, break or stall a connection anywhere and answer
// anything. Optionally over TLS with a given certificate and key.
//
// Stopping the server (its destructor) wakes every script that waits on its
// peer and joins them, so a script may stall for ever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kst::testing {

struct request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;              // as received, through the blank line
  std::uint64_t bodyBytes = 0;   // read by readRequest, by Content-Length
  bool bodyZeros = true;         // whether every body byte was zero

  // The first value of the header `name`, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// A response with a Content-Length body: "HTTP/1.1 <status>", `headers` (each
// line ending in CRLF), then the body.
std::string response(std::string_view status, std::string_view body = {}, std::string_view headers = {});

class scriptedServer;

class scriptedConn {
 public:
  scriptedConn(const scriptedConn&) = delete;
  scriptedConn& operator=(const scriptedConn&) = delete;
  ~scriptedConn();

  int index() const { return index_; }  // place in accept order, from 0
  // The server name and the ALPN protocol list the client sent (TLS only).
  const std::string& sni() const { return sni_; }
  const std::string& alpnOffered() const { return alpn_; }

  // The next request head; nullopt when the peer closes or breaks first.
  std::optional<request> readHead();
  // A request head and then its Content-Length body, counted, not kept.
  std::optional<request> readRequest();
  // Up to `n` bytes, fewer when the peer closes first.
  std::string read(std::size_t n);
  // Whatever arrives next; empty when the peer closed.
  std::string readSome();
  // Reads and counts up to n bytes; fewer when the peer closes first.
  std::uint64_t discard(std::uint64_t n, bool* allZero = nullptr);

  bool send(std::string_view bytes);
  // n copies of `fill`, in pieces: bodies of any size without a buffer of it.
  bool sendFill(std::uint64_t n, char fill = 'x');

  void shutdownWrite();  // a clean end of our side (close_notify first over TLS)
  void close();          // a clean close (close_notify first over TLS)
  void reset();          // an abortive close: the peer sees a reset
  // Blocks until the peer closes or the server stops: a stall that still
  // reads (and drops) what arrives.
  void waitClosed();
  // Blocks until the server stops without reading anything: the peer's
  // writes stall once the socket buffers are full.
  void hold();

  int fd() const { return fd_; }

 private:
  friend class scriptedServer;
  struct tls;
  scriptedConn(scriptedServer& server, int fd, int index);
  std::size_t recvSome(char* out, std::size_t size);
  bool fillUntil(std::size_t want);
  void release(bool abortive);

  scriptedServer& server_;
  int fd_;
  int index_;
  std::unique_ptr<tls> tls_;
  std::string in_;  // received, not yet consumed
  std::string sni_;
  std::string alpn_;
};

class scriptedServer {
 public:
  using script = std::function<void(scriptedConn&)>;
  struct tlsFiles {
    std::string certFile;
    std::string keyFile;
    bool onlyTls11 = false;  // offer TLS 1.1 alone, with RSA key exchange (an RSA key)
  };
  struct options {
    std::string address = "127.0.0.1";  // a loopback address
    std::optional<tlsFiles> tls{};
  };

  explicit scriptedServer(script s);
  scriptedServer(script s, options o);
  scriptedServer(const scriptedServer&) = delete;
  scriptedServer& operator=(const scriptedServer&) = delete;
  ~scriptedServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` ("https" with TLS).
  std::string url(std::string_view path = {}) const;
  int accepted() const { return accepted_.load(); }
  int failedHandshakes() const { return failedHandshakes_.load(); }

 private:
  friend class scriptedConn;
  struct tlsContext;
  void acceptLoop();
  void serve(int fd, int index);
  bool enlist(int fd);
  void delist(int fd);
  void waitStop();

  script script_;
  options options_;
  std::unique_ptr<tlsContext> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> failedHandshakes_{0};
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> live_;           // descriptors of connections being served
  std::vector<std::thread> conns_;  // written by the accept thread only
  std::thread acceptor_;
};

}  // namespace kst::testing
