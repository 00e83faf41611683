#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "http/cipher_order.hpp"
#include "http/client.hpp"

namespace kst {

std::shared_ptr<boost::asio::ssl::context> makeTlsContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Without default paths every handshake fails verification, which names the
  // cause; nothing to report here.
  boost::system::error_code ignored;
  ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(ssl::verify_peer);
  // OpenSSL 3.0 as shipped sets no minimum.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // HTTP/1.1 only, also when the server would prefer h2.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
  // Keep OpenSSL's order where AES is cheap; otherwise a refused list leaves
  // that order in place, which still works.
  if (!aesInHardware()) offerChaChaFirst(ctx->native_handle());
  return ctx;
}

}  // namespace kst
