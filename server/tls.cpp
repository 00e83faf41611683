#include "tls.hpp"

#include <openssl/ssl.h>

namespace kst::server {

namespace {

constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL's own TLS 1.3 suites, with ChaCha20 moved last: in OpenSSL's order
// it comes before AES-128, and a client listing AES-128 first got ChaCha20.
constexpr const char* tls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

tlsSetup makeTlsContext(const std::string& certFile, const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  const auto failure = [](std::string text) { return tlsSetup{std::nullopt, std::move(text)}; };

  ssl::context ctx(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                      ssl::context::single_dh_use,
                  ec);
  if (ec) return failure("cannot set up TLS: " + ec.message());
  // OpenSSL 3.0 as built here sets no floor of its own.
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return failure("cannot require TLS 1.2");
  }
  // Forward secrecy and authenticated encryption only, in our order of
  // preference, except that a client listing ChaCha20 first (one without AES
  // in hardware, most likely) gets it; the same rule for TLS 1.2 and 1.3.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION |
                                               SSL_OP_CIPHER_SERVER_PREFERENCE |
                                               SSL_OP_PRIORITIZE_CHACHA);
  if (SSL_CTX_set_cipher_list(ctx.native_handle(), tls12Ciphers) != 1) {
    return failure("cannot set the TLS 1.2 cipher suites");
  }
  if (SSL_CTX_set_ciphersuites(ctx.native_handle(), tls13Suites) != 1) {
    return failure("cannot set the TLS 1.3 cipher suites");
  }

  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return failure("cannot load the certificate " + certFile + ": " + ec.message());
  ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return failure("cannot load the private key " + keyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return failure("the private key " + keyFile + " does not match the certificate " + certFile);
  }
  return tlsSetup{std::move(ctx), {}};
}

tlsContexts::tlsContexts(boost::asio::ssl::context first)
    : current_(std::make_shared<boost::asio::ssl::context>(std::move(first))) {}

std::shared_ptr<boost::asio::ssl::context> tlsContexts::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void tlsContexts::replace(boost::asio::ssl::context next) {
  auto fresh = std::make_shared<boost::asio::ssl::context>(std::move(next));
  std::lock_guard lock(mu_);
  current_.swap(fresh);
  // `fresh` now holds the old context: it goes after the lock, or later
  // with the last connection using it.
}

}  // namespace kst::server
