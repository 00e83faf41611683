#include "http/tls_bio_session.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "http/tls_bio.hpp"

namespace kst {

namespace asio = boost::asio;

const BIO_METHOD* sessionBio::method() {
  static BIO_METHOD* const m = newBioMethod("kst tls in tls", &sessionBio::write, &sessionBio::read, &sessionBio::ctrl);
  return m;
}

BIO* sessionBio::newBio() { return newBioOver(method(), this); }

int sessionBio::pass(BIO* b, const tlsStep& s, bool reading) {
  BIO_clear_retry_flags(b);
  if (s.wait) {
    wait_ = *s.wait;
    // The inner session only learns that it must retry, as a read or a
    // write of its own; wait() says what the socket must become.
    if (reading) {
      BIO_set_retry_read(b);
    } else {
      BIO_set_retry_write(b);
    }
    return -1;
  }
  if (!s.ec) return static_cast<int>(s.n);
  // The outer session's own error was taken off OpenSSL's error queue when it
  // was classified; whatever else it left there would be read as the inner
  // session's.
  ERR_clear_error();
  if (s.ec == asio::error::eof || s.ec == asio::ssl::error::stream_truncated) {
    // The tunnel ended: for the inner session a bare end of its transport,
    // which it reports as truncated unless it had its peer's close_notify.
    eof_ = true;
    return 0;
  }
  err_ = s.ec;
  return -1;
}

int sessionBio::write(BIO* b, const char* data, int len) {
  auto* self = static_cast<sessionBio*>(BIO_get_data(b));
  if (len <= 0) return 0;
  return self->pass(b, self->outer_.writeStep(data, static_cast<std::size_t>(len)), false);
}

int sessionBio::read(BIO* b, char* data, int len) {
  auto* self = static_cast<sessionBio*>(BIO_get_data(b));
  if (len <= 0) return 0;
  if (self->eof_) {
    BIO_clear_retry_flags(b);
    return 0;
  }
  return self->pass(b, self->outer_.readStep(data, static_cast<std::size_t>(len)), true);
}

long sessionBio::ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // the outer session holds nothing back either
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<sessionBio*>(BIO_get_data(b))->eof_ ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace kst
