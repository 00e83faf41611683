// The transport of a TLS session carried inside another one (TLS to a service
// through a CONNECT tunnel of an https proxy): an OpenSSL BIO whose reads and
// writes are the application data of the outer session, on the same socket.
//
// Like the socket BIO it never blocks. When the outer session cannot go on
// without the socket, the BIO asks its caller to retry and remembers what the
// outer session waits for (readable or writable), which is then what the
// inner session waits for too; the outer session's failures and its end come
// through as the inner session's transport failing or ending.
#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "http/tls_step.hpp"

struct bio_st;
struct bio_method_st;

namespace kst {

class sessionBio {
 public:
  explicit sessionBio(tlsCarrier& outer) : outer_(outer) {}
  sessionBio(const sessionBio&) = delete;
  sessionBio& operator=(const sessionBio&) = delete;

  // A new BIO reading and writing through the outer session, for SSL_set_bio,
  // which then owns it; it refers to this object, which must outlive it.
  // Null when OpenSSL cannot make one.
  bio_st* newBio();

  // What the outer session waited for when the BIO last asked for a retry.
  boost::asio::socket_base::wait_type wait() const noexcept { return wait_; }
  // Why the outer session failed, when it did; empty otherwise.
  const boost::system::error_code& err() const noexcept { return err_; }

 private:
  static int write(bio_st* b, const char* data, int len);
  static int read(bio_st* b, char* data, int len);
  static long ctrl(bio_st* b, int cmd, long num, void* ptr);
  static const bio_method_st* method();
  // Passes one step of the outer session on as a BIO result.
  int pass(bio_st* b, const tlsStep& s, bool reading);

  tlsCarrier& outer_;
  boost::asio::socket_base::wait_type wait_ = boost::asio::socket_base::wait_read;
  boost::system::error_code err_{};
  bool eof_ = false;  // the outer session ended
};

}  // namespace kst
