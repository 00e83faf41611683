// A blocking loopback client for tests of the speed-test service: sends exact
// bytes, reads whole responses, and tells when the server closed the
// connection. Plain TCP, or TLS verified against a private CA. Every wait is
// bounded, so a misbehaving server fails a test instead of hanging it.
#pragma once

#include <chrono>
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

  // The value of the first field of that name (any letter case), or "".
  std::string field(std::string_view name) const;
};

struct tlsSettings {
  std::string caFile;  // trust anchor; the server must prove 127.0.0.1 or ::1
  int maxVersion = 0;  // e.g. TLS1_1_VERSION to offer less than the server wants
};

class serviceClient {
 public:
  // Connects to host (an address literal) at port; TLS when `tls` is given.
  serviceClient(std::string_view host, unsigned short port,
                std::optional<tlsSettings> tls = std::nullopt);
  serviceClient(serviceClient&&) noexcept;
  serviceClient& operator=(serviceClient&&) noexcept;
  ~serviceClient();

  // Whether the TCP connection (and the TLS handshake) succeeded.
  bool connected() const;
  // How long a read waits before giving up (default 10 s).
  void timeout(std::chrono::milliseconds t);

  bool send(std::string_view bytes);
  // One whole response, framed as the server frames it; nullopt on a
  // malformed response, a closed connection or a time-out.
  std::optional<httpReply> read();
  // True when the server ends the connection (end of stream or reset)
  // before the time-out and before sending anything more.
  bool closedByServer();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// "GET target HTTP/1.1" with a Host field and the given extra lines, each
// ending in "\r\n".
std::string getRequest(std::string_view target, std::string_view extra = {});
// A POST of `size` zero bytes to target, announced by Content-Length.
std::string uploadRequest(std::string_view target, std::uint64_t size, std::string_view extra = {});

}  // namespace kst::testing
