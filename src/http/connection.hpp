// One connection to the service, as layers: a dialled TCP socket, optionally
// a TLS session with an https proxy, optionally a tunnel through the proxy,
// optionally a TLS session with the service on top (inside the proxy's
// session when there is one). Whoever reads and writes through it (it is an
// Asio/Beast stream) does not know which layers are present.
//
// It is closed through one path, close(), which tells the tracker of the
// socket first; the destructor takes the same path. Nothing else closes the
// socket. Every operation runs on the executor it was made with (a strand),
// and every awaited step is cancelled through the awaiting coroutine's
// cancellation slot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/resolve.hpp"
#include "http/tls_stream.hpp"
#include "http/tracker.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace kst {

class connection {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit connection(const executor_type& ex);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection();

  // Resolves `host` (see resolve.hpp; `lookup` empty: the system's
  // resolver), connects to the first of its addresses that accepts, racing
  // them as dial.hpp describes, and hands the socket to `hook`. `what` names
  // the step in errors ("dial", "dial proxy").
  boost::asio::awaitable<error> dial(std::string host, std::string port, const dialHook& hook, std::string what,
                                     lookupFunc lookup = {});

  // Starts TLS with the https proxy at the other end, called `host` (its
  // port `port`, for errors), checked as secure() checks the service.
  boost::asio::awaitable<error> secureProxy(boost::asio::ssl::context& ctx, std::string host, std::string port);

  // Sends `connectHead` to the proxy at the other end and reads its answer;
  // on a 2xx status the connection then reaches the service. What the answer
  // may make us read has a bound (see tunnel.cpp).
  boost::asio::awaitable<error> tunnel(std::string connectHead);

  // Starts TLS with the service called `host`: SNI for a name, and the
  // certificate checked against the name or address. Through an https proxy
  // the session runs inside the proxy's.
  boost::asio::awaitable<error> secure(boost::asio::ssl::context& ctx, std::string host);

  // The single close path. Safe to call more than once.
  void close() noexcept;
  bool isOpen() const noexcept { return sock_.is_open(); }

  // For an idle connection: true while the peer has sent nothing and has not
  // closed its side, so that a request may go out on it.
  bool quiet() noexcept;

  executor_type get_executor() noexcept { return sock_.get_executor(); }

  // Drops the next bytes that arrive, at least one and at most `max`, and
  // tells how many: without TLS the kernel discards them without copying
  // them (recv with MSG_TRUNC); with TLS they are decrypted into a scratch
  // region of the calling thread, never past `max` (what OpenSSL read beyond
  // stays in the session). Bytes already at hand come back without a trip
  // through the scheduler; only when none are does it wait for the socket.
  // Errors as async_read_some's. A wait cancelled while the kernel was
  // gathering bytes under the low-water mark still drops, without waiting,
  // what had arrived by then: it comes back with the cancellation, and
  // heldAtCancel() tells so until the next drop.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> dropSome(std::size_t max);
  bool heldAtCancel() const noexcept { return heldAtCancel_; }

  // The socket when no TLS session (to the service or to the proxy) is
  // layered on it, for sending a file's bytes with sendfile; else nullptr.
  boost::asio::ip::tcp::socket* plainSocket() noexcept { return top() ? nullptr : &sock_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          // A response head or a short body must wake its reader at once.
          wakeForAnyByte();
          if (tlsStream* t = top()) {
            t->async_read_some(b, std::move(handler));
          } else {
            sock_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tlsStream* t = top()) {
            t->async_write_some(b, std::move(handler));
          } else {
            sock_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  // The session that reads and writes for the connection: the service's, or
  // else the proxy's, or none.
  tlsStream* top() noexcept { return tls_ ? &*tls_ : proxyTls_ ? &*proxyTls_ : nullptr; }
  // The handshake of `t`, its peer called `host`; `proxy` is the proxy's
  // host:port when the peer is the proxy, empty for the service.
  boost::asio::awaitable<error> handshake(tlsStream& t, const std::string& host, const std::string& proxy);

  boost::asio::ip::tcp::socket sock_;
  // OpenSSL on sock_'s descriptor; kept until the connection is destroyed,
  // since a cancelled TLS operation may still refer to it while it completes.
  // The service's session may run inside the proxy's, so it is declared
  // after it and goes first.
  std::optional<tlsStream> proxyTls_;
  std::optional<tlsStream> tls_;
  std::shared_ptr<trackedSocket> tracked_;
  // Drops answered at once since the last one that went through the
  // scheduler (see dropSome).
  unsigned dropsInARow_ = 0;
  // The socket's receive low-water mark while a body is dropped (see
  // low_water.hpp), and the pace it follows: bytes dropped since the last
  // wait for the socket began, and when that was.
  int lowWater_ = 1;
  bool heldAtCancel_ = false;
  timePoint paceSince_{};
  std::uint64_t paceBytes_ = 0;
  // After a cancelled wait: the bytes the mark held back, with `cancelled`.
  std::tuple<boost::system::error_code, std::size_t> takeHeld(boost::system::error_code cancelled, std::size_t max);
  // Sets the mark unless it is already `bytes`.
  void setLowWater(std::size_t bytes) noexcept;
  void wakeForAnyByte() noexcept {
    if (lowWater_ != 1) setLowWater(1);  // no call on the common path
  }
};

}  // namespace kst
