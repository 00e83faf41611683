// Writes a request over any Asio stream (the connection, or an in-memory
// stream in tests): the head, then the body in the slices it hands out, or
// straight from a file of the body's bytes on a plain TCP socket.
#pragma once

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "http/request_body.hpp"

namespace kst {

// The largest slice asked of a body for one write: large, so that a plain
// socket is filled by as few calls as its room allows, whatever the slice.
inline constexpr std::size_t requestWriteSlice = std::size_t{1} << 20;

namespace detail {

// Sends up to `count` bytes of the file `fd`, from `offset`, on the
// non-blocking socket `sock`: bytes sent, or -1 with the errno. SIGPIPE is held
// back for the call (sendfile has no MSG_NOSIGNAL) and one it raised is
// taken off again, since this process keeps the signal's default action.
inline std::pair<std::int64_t, int> sendFileOnce(int sock, int fd, std::size_t offset, std::size_t count) noexcept {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  const bool held = pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0;
  auto off = static_cast<off_t>(offset);
  const ssize_t r = ::sendfile(sock, fd, &off, count);
  const int err = r < 0 ? errno : 0;
  if (held) {
    if (err == EPIPE && !sigismember(&before, SIGPIPE)) {
      const timespec now{};
      while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  return {r, err};
}

// Sends a slice of `count` bytes, equal to the first bytes of the file `fd`,
// on the plain socket `sock`; waits whenever the socket is full.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> sendFileSlice(
    boost::asio::ip::tcp::socket& sock, int fd, std::size_t count) {
  namespace asio = boost::asio;
  std::size_t done = 0;
  while (done < count) {
    const auto [r, err] = sendFileOnce(sock.native_handle(), fd, done, count - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) co_return std::pair{boost::system::error_code(asio::error::eof), done};  // the file is short
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      co_return std::pair{boost::system::error_code(err, boost::system::system_category()), done};
    }
    auto [ec] = co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{ec, done};
  }
  co_return std::pair{boost::system::error_code{}, done};
}

// Writes `head` on the plain socket, marked as the start of more to come, so
// that the kernel sends it in one segment with the body's first bytes.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> sendHeadFirst(
    boost::asio::ip::tcp::socket& sock, std::string_view head) {
  namespace asio = boost::asio;
  std::size_t done = 0;
  while (done < head.size()) {
    auto [ec, n] = co_await sock.async_send(asio::buffer(head.substr(done)), MSG_MORE,
                                            asio::as_tuple(asio::use_awaitable));
    done += n;
    if (ec) co_return std::pair{ec, done};
  }
  co_return std::pair{boost::system::error_code{}, done};
}

// The whole request, `head` and then `body` by sendfile, when the stream is a
// plain TCP socket and the body has a file of its bytes: no byte of the body
// is copied out of this process. nullopt when it cannot go that way (nothing
// was written then).
template <class Stream>
boost::asio::awaitable<std::optional<boost::system::error_code>> sendWithFile(Stream& s, std::string_view head,
                                                                              requestBody& body, std::uint64_t& total) {
  namespace asio = boost::asio;
  if constexpr (requires { s.plainSocket(); }) {
    const auto file = body.file();
    asio::ip::tcp::socket* sock = file.fd >= 0 && body.left() > 0 ? s.plainSocket() : nullptr;
    boost::system::error_code ec;
    if (sock) sock->native_non_blocking(true, ec);
    if (!sock || ec) co_return std::nullopt;
    std::size_t n = 0;
    std::tie(ec, n) = co_await sendHeadFirst(*sock, head);
    total += n;
    while (!ec) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return asio::error::operation_aborted;
      }
      const std::size_t slice = body.skip(file.size);
      if (slice == 0) break;
      std::tie(ec, n) = co_await sendFileSlice(*sock, file.fd, slice);
      total += n;
    }
    co_return ec;
  } else {
    co_return std::nullopt;
  }
}

}  // namespace detail

// Writes `head`, then the body (if any) to its end: all of the body by
// sendfile where the stream and the body allow it (see sendWithFile), else
// in slices, the first of which goes out with the head in one gathered
// write. The first failure ends the writing. `written`, when given, receives
// how many bytes went out.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeRequest(Stream& s, std::string_view head, requestBody* body,
                                                               std::uint64_t* written = nullptr) {
  namespace asio = boost::asio;
  if (body) {
    std::uint64_t total = 0;
    if (auto sent = co_await detail::sendWithFile(s, head, *body, total)) {
      if (written) *written = total;
      co_return *sent;
    }
  }
  // Each write call may be given a whole slice, not only Asio's default of
  // 64 KiB; the stream takes what it can.
  const auto sliceAtOnce = [](const boost::system::error_code& e, std::size_t) -> std::size_t {
    return e ? 0 : requestWriteSlice;
  };
  // The head and the first slice fill one slice together, so that the
  // stream's later calls are all whole ones.
  const auto first = body ? body->take(requestWriteSlice - std::min(head.size(), requestWriteSlice / 2))
                          : std::span<const std::byte>{};
  const std::array<asio::const_buffer, 2> start{asio::buffer(head), asio::buffer(first.data(), first.size())};
  auto [ec, n] = co_await asio::async_write(s, start, sliceAtOnce, asio::as_tuple(asio::use_awaitable));
  std::uint64_t total = n;
  while (!ec && body) {
    const auto slice = body->take(requestWriteSlice);
    if (slice.empty()) break;
    std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(slice.data(), slice.size()), sliceAtOnce,
                                                 asio::as_tuple(asio::use_awaitable));
    total += n;
  }
  if (written) *written = total;
  co_return ec;
}

}  // namespace kst
