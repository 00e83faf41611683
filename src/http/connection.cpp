#include "http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/dial.hpp"
#include "http/low_water.hpp"
#include "http/resolve.hpp"
#include "http/client_errors.hpp"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

connection::connection(const executor_type& ex) : sock_(ex) {}

connection::~connection() { close(); }

asio::awaitable<error> connection::dial(std::string host, std::string port, const dialHook& hook, std::string what,
                                        lookupFunc lookup) {
  what += " " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto [rec, endpoints] = co_await resolve(sock_.get_executor(), host, port, std::move(lookup));
  if (rec) co_return errDial(what, rec);
  // Only the winning attempt's socket becomes this connection's, so the hook
  // below sees exactly one socket per dial.
  const auto ec = co_await connectFirst(sock_, std::move(endpoints));
  if (ec) {
    close();
    co_return errDial(what, ec);
  }
  // Requests and small uploads go out at once rather than waiting on Nagle.
  boost::system::error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  if (hook) tracked_ = hook(sock_.native_handle());
  co_return error{};
}

void connection::close() noexcept {
  if (!sock_.is_open()) return;
  if (auto t = std::move(tracked_)) t->closing();
  boost::system::error_code ignored;
  sock_.close(ignored);
}

bool connection::quiet() noexcept {
  if (!sock_.is_open()) return false;
  // Below the low-water mark poll would not report the bytes.
  wakeForAnyByte();
  // OpenSSL reads ahead: what either session holds counts as sent by the
  // peer.
  if (tls_ && tls_->hasPending()) return false;
  if (proxyTls_ && proxyTls_->hasPending()) return false;
  // Readable means data nobody asked for, or the peer's close: either way
  // the next request must not go out on this connection.
  pollfd p{sock_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

namespace {

// One non-blocking discard of up to `max` queued bytes; would_block when none
// are queued. The call goes to the kernel directly: the sanitizers' recv
// would take the null buffer for one that was written.
std::tuple<boost::system::error_code, std::size_t> discardQueued(int fd, std::size_t max) {
  using result = std::tuple<boost::system::error_code, std::size_t>;
  for (;;) {
    const long n = ::syscall(SYS_recvfrom, fd, nullptr, max, MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    if (n > 0) return result{boost::system::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) return result{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return result{asio::error::would_block, 0};
    return result{boost::system::error_code(errno, asio::error::get_system_category()), 0};
  }
}

// Where dropped TLS bytes are decrypted: one region per thread, as large as
// the most one drop takes, made when the thread first drops bytes.
constexpr std::size_t scratchBytes = 64 * 1024;
std::span<std::byte> dropScratch() {
  thread_local const std::unique_ptr<std::byte[]> region = std::make_unique_for_overwrite<std::byte[]>(scratchBytes);
  return {region.get(), scratchBytes};
}

// How many drops in a row may be answered at once before one goes through
// the scheduler (about 1 MiB of a busy download).
constexpr unsigned dropsBeforeYield = 16;

}  // namespace

void connection::setLowWater(std::size_t bytes) noexcept {
  const int v = static_cast<int>(bytes);
  if (v == lowWater_) return;
  // If the kernel refuses, the mark stays what it was and is asked again.
  if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) lowWater_ = v;
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> connection::dropSome(std::size_t max) {
  using result = std::tuple<boost::system::error_code, std::size_t>;
  heldAtCancel_ = false;
  if (max == 0) co_return result{};
  // Bytes at hand are answered without passing through the scheduler, so a
  // connection that always has some would keep its thread to itself and
  // never meet a cancellation: every so often it lets the others run.
  if (++dropsInARow_ >= dropsBeforeYield) {
    dropsInARow_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  }
  tlsStream* const t = top();
  for (;;) {
    if (!sock_.is_open()) co_return result{asio::error::bad_descriptor, 0};
    asio::socket_base::wait_type wait = asio::socket_base::wait_read;
    if (t) {
      // Written by this thread only, synchronously, and never read: no other
      // thread can be in the middle of it.
      const std::span<std::byte> scratch = dropScratch();
      const tlsStream::step s = t->readStep(scratch.data(), std::min(max, scratch.size()));
      if (!s.wait) {
        paceBytes_ += s.n;
        co_return result{s.ec, s.n};
      }
      wait = *s.wait;
    } else {
      auto [ec, n] = discardQueued(sock_.native_handle(), max);
      if (ec != asio::error::would_block) {
        paceBytes_ += n;
        co_return result{ec, n};
      }
    }
    dropsInARow_ = 0;
    if (wait == asio::socket_base::wait_read) {
      // What is sure to still arrive on the socket: the rest of the body or
      // chunk, less what the sessions may already hold of it.
      const std::uint64_t held = (tls_ ? tlsStream::mostHeld() : 0) + (proxyTls_ ? tlsStream::mostHeld() : 0);
      const std::uint64_t certain = max > held ? max - held : 0;
      const timePoint now = clock::now();
      setLowWater(lowWater(paceBytes_, now - paceSince_, certain));
      paceSince_ = now;
      paceBytes_ = 0;
    }
    boost::system::error_code wec;
    if (!t && wait == asio::socket_base::wait_read) {
      // Waits by peeking at one byte, which is also where a cancellation
      // reaches it: unlike async_wait, a read does not re-arm the descriptor
      // in epoll each time (measured: a quarter less CPU per GB). Over TLS,
      // whose recv has just come back empty, the peek's first try would too,
      // and a second one would follow the wake-up: async_wait's one epoll_ctl
      // costs less than those two recvs.
      std::byte peeked{};
      std::tie(wec, std::ignore) = co_await sock_.async_receive(
          asio::buffer(&peeked, 1), tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
    } else {
      // TLS may also have to send before it can read on (a key update's
      // answer).
      std::tie(wec) = co_await sock_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    }
    // The peer's end is told by the next step, as the layer on top sees it
    // (over TLS, a close_notify or a truncation).
    if (wec == asio::error::operation_aborted && lowWater_ > 1) co_return takeHeld(wec, max);
    if (wec && wec != asio::error::eof) co_return result{wec, 0};
  }
}

std::tuple<boost::system::error_code, std::size_t> connection::takeHeld(boost::system::error_code cancelled,
                                                                        std::size_t max) {
  // A peer that pauses leaves up to the mark unread in the kernel; those
  // bytes arrived before the cancellation (the download window's cut), so
  // they are dropped now, without waiting, and handed up with it.
  std::size_t n = 0;
  if (tlsStream* const t = top()) {
    // A step takes at most one record: as many as have come whole.
    const std::span<std::byte> scratch = dropScratch();
    while (n < max) {
      const tlsStream::step s = t->readStep(scratch.data(), std::min(max - n, scratch.size()));
      if (s.wait || s.ec || s.n == 0) break;
      n += s.n;
    }
  } else {
    const auto [ec, got] = discardQueued(sock_.native_handle(), max);
    if (!ec) n = got;
  }
  heldAtCancel_ = n > 0;
  return {cancelled, n};
}

}  // namespace kst
