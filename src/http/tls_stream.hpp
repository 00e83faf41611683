// A TLS session driven directly on a connected TCP socket: OpenSSL reads and
// writes the socket's descriptor itself, and Asio only waits for it to become
// readable or writable. Compared with a memory BIO pair this saves two copies
// of every byte and lets one recv bring in several records (read-ahead).
//
// A session may also be carried inside another session on the same socket
// (TLS to a service through an https proxy's tunnel): its records then travel
// as the outer session's data (sessionBio), and it waits on the socket for
// whatever the outer session waits for.
//
// The stream never closes the socket; its owner does, through its own single
// close path. Once the socket is closed, no operation touches the descriptor
// again (its number may already belong to someone else). Every operation
// runs on the socket's executor and is cancelled through the completion
// handler's cancellation slot (while waiting on the socket).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "http/tls_step.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace kst {

class sessionBio;

class tlsStream final : public tlsCarrier {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  // A client session over `sock` (connected), with the settings of `ctx`.
  tlsStream(socket_type& sock, ssl_ctx_st* ctx);
  // A client session inside `outer` (established, over the same `sock`),
  // which must outlive it.
  tlsStream(socket_type& sock, ssl_ctx_st* ctx, tlsCarrier& outer);
  tlsStream(const tlsStream&) = delete;
  tlsStream& operator=(const tlsStream&) = delete;
  ~tlsStream();

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  ssl_st* native_handle() noexcept;
  // Whether OpenSSL holds bytes it read from the socket and nobody has taken.
  bool hasPending() const noexcept;
  // The most bytes a session holds that it has read from below and not yet
  // handed out: its read buffer.
  static std::size_t mostHeld() noexcept;

  // One step of the stream, taken without waiting.
  using step = tlsStep;

  // One read or write of application data, taken without waiting: what a
  // session carried inside this one reads and writes through.
  step readStep(void* data, std::size_t size) override;
  step writeStep(const void* data, std::size_t size) override;

  template <class Token>
  auto async_handshake(Token&& token) {
    return initiate([this] { return handshakeStep(); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = firstOf<boost::asio::mutable_buffer>(buffers);
    return initiate([this, b] { return readStep(b.data(), b.size()); }, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = firstOf<boost::asio::const_buffer>(buffers);
    return initiate([this, b] { return writeStep(b.data(), b.size()); }, std::forward<Token>(token));
  }

 private:
  struct fdBio;  // what the socket BIO knows of the descriptor
  struct sslFree {
    void operator()(ssl_st* s) const noexcept;
  };

  // SSL_set_bio and the session's settings, once its BIO exists.
  void start(bio_st* b);
  step handshakeStep();

  template <class Buffer, class Sequence>
  static Buffer firstOf(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer{};
  }

  // Tries the step; while OpenSSL needs the socket, waits for it and tries
  // again. A result ready at once is posted, so that no handler runs inside
  // the call that started it.
  template <class Attempt>
  class op {
   public:
    op(socket_type& sock, Attempt attempt) : sock_(sock), attempt_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (state_ == state::posted) return self.complete(ready_.ec, ready_.n);
      const bool first = state_ == state::start;
      if (!first) {
        if (!ec && self.cancelled() != boost::asio::cancellation_type::none) ec = boost::asio::error::operation_aborted;
        if (ec) return self.complete(ec, 0);
      }
      step s = sock_.is_open() ? attempt_() : step{.ec = boost::asio::error::bad_descriptor};
      if (s.wait) {
        state_ = state::waiting;
        return sock_.async_wait(*s.wait, std::move(self));
      }
      if (!first) return self.complete(s.ec, s.n);
      ready_ = s;
      state_ = state::posted;
      boost::asio::post(std::move(self));
    }

   private:
    enum class state { start, waiting, posted };
    socket_type& sock_;
    Attempt attempt_;
    state state_ = state::start;
    step ready_{};
  };

  template <class Attempt, class Token>
  auto initiate(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        op<Attempt>(sock_, std::move(attempt)), token, sock_);
  }

  step classify(int ret, std::size_t n);

  socket_type& sock_;
  std::unique_ptr<fdBio> bio_;             // on the socket, or
  std::unique_ptr<sessionBio> viaSession_;  // inside another session
  std::unique_ptr<ssl_st, sslFree> ssl_;
  // An error met after some bytes had moved: told by the next operation, so
  // that each completion carries either bytes or an error.
  boost::system::error_code deferred_{};
};

}  // namespace kst
