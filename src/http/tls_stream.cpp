#include "http/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include "http/tls_bio.hpp"
#include "http/tls_bio_session.hpp"

namespace kst {

namespace asio = boost::asio;

namespace {

// One recv brings in several whole records rather than one header and then
// one record. A size of a round number of KiB would split the last record
// and cost a second recv for its few remaining bytes, every time.
constexpr int recordsPerRead = 2;
constexpr int readAheadBytes = recordsPerRead * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
// One write call encrypts at most this much (16 records) before it reports
// back.
constexpr std::size_t writeBytes = 256 * 1024;

}  // namespace

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset, and this process keeps SIGPIPE's default
// action for its standard output. This one sends with MSG_NOSIGNAL and never
// blocks, whatever the descriptor's mode.
struct tlsStream::fdBio {
  int fd;
  int err = 0;       // errno of the last failed send or recv
  bool eof = false;  // recv saw the peer's end of stream
  // More records follow at once: the kernel may hold this one back to send
  // it in one segment with them.
  bool more = false;

  static int write(BIO* b, const char* data, int len) {
    auto* self = static_cast<fdBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (self->more ? MSG_MORE : 0);
    const ssize_t r = ::send(self->fd, data, static_cast<std::size_t>(len), flags);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(b);
    } else {
      self->err = errno;
    }
    return -1;
  }

  static int read(BIO* b, char* data, int len) {
    auto* self = static_cast<fdBio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const ssize_t r = ::recv(self->fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
      self->eof = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(b);
    } else {
      self->err = errno;
    }
    return -1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:  // nothing is held back
        return 1;
      case BIO_CTRL_EOF:  // lets OpenSSL tell a bare TCP close from a failure
        return static_cast<fdBio*>(BIO_get_data(b))->eof ? 1 : 0;
      default:
        return 0;
    }
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = newBioMethod("kst socket", &fdBio::write, &fdBio::read, &fdBio::ctrl);
    return m;
  }
};

void tlsStream::sslFree::operator()(ssl_st* s) const noexcept { SSL_free(s); }

tlsStream::tlsStream(socket_type& sock, ssl_ctx_st* ctx)
    : sock_(sock), bio_(std::make_unique<fdBio>(fdBio{.fd = sock.native_handle()})), ssl_(SSL_new(ctx)) {
  BIO* b = ssl_ ? newBioOver(fdBio::method(), bio_.get()) : nullptr;
  if (!b) {
    ssl_.reset();  // native_handle() tells the owner
    return;
  }
  start(b);
}

tlsStream::tlsStream(socket_type& sock, ssl_ctx_st* ctx, tlsCarrier& outer)
    : sock_(sock), viaSession_(std::make_unique<sessionBio>(outer)), ssl_(SSL_new(ctx)) {
  BIO* b = ssl_ ? viaSession_->newBio() : nullptr;
  if (!b) {
    ssl_.reset();  // native_handle() tells the owner
    return;
  }
  start(b);
}

void tlsStream::start(BIO* b) {
  SSL_set_bio(ssl_.get(), b, b);
  SSL_set_connect_state(ssl_.get());
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), readAheadBytes);
  // A write may report fewer bytes than it was given (whole records), and is
  // retried from wherever the caller's buffer then lives. The session keeps
  // its buffers between calls (no SSL_MODE_RELEASE_BUFFERS): giving them back
  // whenever they run empty costs an allocation per read and per write.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

tlsStream::~tlsStream() = default;

ssl_st* tlsStream::native_handle() noexcept { return ssl_.get(); }

std::size_t tlsStream::mostHeld() noexcept {
  // OpenSSL's buffer is the length asked for (at least one whole record),
  // with room for a record header and alignment.
  return readAheadBytes + 64;
}

bool tlsStream::hasPending() const noexcept { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

tlsStream::step tlsStream::classify(int ret, std::size_t n) {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_NONE:
      return {.n = n};
    case SSL_ERROR_WANT_READ:
      return {.wait = viaSession_ ? viaSession_->wait() : asio::socket_base::wait_read};
    case SSL_ERROR_WANT_WRITE:
      return {.wait = viaSession_ ? viaSession_->wait() : asio::socket_base::wait_write};
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return {.ec = asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      if (const unsigned long e = ERR_get_error()) {
        return {.ec = {static_cast<int>(e), asio::error::get_ssl_category()}};
      }
      if (viaSession_ && viaSession_->err()) return {.ec = viaSession_->err()};
      if (bio_ && bio_->err != 0) return {.ec = {bio_->err, boost::system::system_category()}};
      return {.ec = asio::ssl::error::stream_truncated};
    }
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      // The transport ended without close_notify: possibly a cut made by
      // someone other than the peer.
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {.ec = asio::ssl::error::stream_truncated};
      return {.ec = {static_cast<int>(e), asio::error::get_ssl_category()}};
    }
    default:
      return {.ec = asio::ssl::error::unexpected_result};
  }
}

tlsStream::step tlsStream::handshakeStep() {
  if (!ssl_) return {.ec = asio::error::no_memory};
  ERR_clear_error();
  return classify(SSL_do_handshake(ssl_.get()), 0);
}

tlsStream::step tlsStream::readStep(void* data, std::size_t size) {
  if (deferred_) return {.ec = std::exchange(deferred_, {})};
  if (!ssl_) return {.ec = asio::error::bad_descriptor};
  if (size == 0) return {};
  auto* out = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  // SSL_read gives one record at a time; take every record already in hand,
  // but never ask the socket again once something was read.
  while (got < size) {
    // An empty error queue is the rule; clearing it costs more than a look.
    if (ERR_peek_error() != 0) ERR_clear_error();
    std::size_t n = 0;
    const int ret = SSL_read_ex(ssl_.get(), out + got, size - got, &n);
    const step s = classify(ret, n);
    if (s.wait || s.ec) {
      if (got == 0) return s;
      deferred_ = s.ec;
      break;
    }
    got += s.n;
    if (SSL_has_pending(ssl_.get()) != 1) break;
  }
  return {.n = got};
}

tlsStream::step tlsStream::writeStep(const void* data, std::size_t size) {
  if (deferred_) return {.ec = std::exchange(deferred_, {})};
  if (!ssl_) return {.ec = asio::error::bad_descriptor};
  size = std::min(size, writeBytes);
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t put = 0;
  // Each call sends whole records; a record the socket took only in part
  // stays with OpenSSL and goes out first on the next call, which is made with
  // the same bytes since they were not reported as written.
  while (put < size) {
    if (ERR_peek_error() != 0) ERR_clear_error();
    std::size_t n = 0;
    // Each call writes one record (partial writes): all but the last of this
    // step go out marked as followed by more, so that the kernel sends a few
    // records per segment rather than one each.
    if (bio_) bio_->more = size - put > SSL3_RT_MAX_PLAIN_LENGTH;
    const int ret = SSL_write_ex(ssl_.get(), in + put, size - put, &n);
    const step s = classify(ret, n);
    if (s.wait || s.ec) {
      if (put == 0) return s;
      deferred_ = s.ec;
      break;
    }
    put += s.n;
  }
  return {.n = put};
}

}  // namespace kst
