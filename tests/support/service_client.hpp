// A blocking loopback client for tests of the speed-test service: sends exact
// bytes, reads whole responses, and tells when the server closed the
// connection. Plain TCP, or TLS verified against a private CA. Every wait is
// bounded, so a misbehaving server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kst::testing {

struct httpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // The status line and fields as they came, up to and with the blank line,
  // for tests about exact spelling and for failure messages.
  std::string head;

  // The value of the first field of that name (any letter case), or "".
  std::string field(std::string_view name) const;
};

struct tlsSettings {
  std::string caFile;  // trust anchor; the server must prove 127.0.0.1 or ::1
  int maxVersion = 0;  // e.g. TLS1_1_VERSION to offer less than the server wants
  int minVersion = 0;  // e.g. TLS1_3_VERSION to offer nothing older
  std::string ciphers{};  // the TLS 1.2 suites offered, in order; "" for the default
  std::string suites{};   // the TLS 1.3 suites offered, in order; "" for the default
};

// What a connection carried until the server closed it or the bound passed.
struct received {
  std::string bytes;
  bool closed = false;  // the server ended the connection (end of stream or reset)
};

class serviceClient {
 public:
  // Connects to host (an address literal) at port; TLS when `tls` is given.
  // With `source`, the connection comes from that address: all of
  // 127.0.0.0/8 is loopback, so one test can be several clients.
  serviceClient(std::string_view host, unsigned short port,
                std::optional<tlsSettings> tls = std::nullopt, std::string_view source = {});
  serviceClient(serviceClient&&) noexcept;
  serviceClient& operator=(serviceClient&&) noexcept;
  ~serviceClient();

  // Whether the TCP connection (and the TLS handshake) succeeded.
  bool connected() const;
  // When not connected, the step that failed: "address" (not a loopback
  // literal), "connect", "tls set-up" (e.g. a cipher list nothing matched)
  // or "handshake"; "" when connected.
  const std::string& failure() const;
  // How long a read waits in all when not told otherwise (default 10 s).
  void timeout(std::chrono::milliseconds t);
  // The TLS suite agreed on, or "" without TLS.
  std::string cipher() const;
  // The socket, for what the kernel says of the connection; -1 when none.
  int fd() const;

  bool send(std::string_view bytes);
  // One whole response, framed as the server frames it; nullopt on a
  // malformed response, a closed connection or when `within` (else the
  // client's time-out) passed.
  std::optional<httpReply> read(std::optional<std::chrono::milliseconds> within = std::nullopt);
  // The same for the answer to a HEAD, which has no body whatever its
  // Content-Length says.
  std::optional<httpReply> readAnswerToHead(
      std::optional<std::chrono::milliseconds> within = std::nullopt);
  // True when the server ends the connection (end of stream or reset)
  // within the bound and before sending anything more.
  bool closedByServer(std::optional<std::chrono::milliseconds> within = std::nullopt);
  // Everything not yet read, until the server closes or `within` passed.
  received readUntilClose(std::chrono::milliseconds within);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The responses in `bytes`, one after another; the first `headAnswers` of
// them answer HEAD requests. Bytes that do not make a whole response end the
// list and are left in `rest`.
std::vector<httpReply> splitReplies(std::string_view bytes, std::size_t headAnswers,
                                    std::string& rest);

// "GET target HTTP/1.1" with a Host field and the given extra lines, each
// ending in "\r\n".
std::string getRequest(std::string_view target, std::string_view extra = {});
// The same request as a HEAD.
std::string headRequest(std::string_view target, std::string_view extra = {});
// A POST of `size` zero bytes to target, announced by Content-Length.
std::string uploadRequest(std::string_view target, std::uint64_t size, std::string_view extra = {});

}  // namespace kst::testing
