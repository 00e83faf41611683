// The TLS layers of a connection: with an https proxy, and with the service.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/client_errors.hpp"

namespace kst {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

asio::awaitable<error> connection::secureProxy(ssl::context& ctx, std::string host, std::string port) {
  proxyTls_.emplace(sock_, ctx.native_handle());
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  co_return co_await handshake(*proxyTls_, host, authority);
}

asio::awaitable<error> connection::secure(ssl::context& ctx, std::string host) {
  if (proxyTls_) {
    tls_.emplace(sock_, ctx.native_handle(), *proxyTls_);
  } else {
    tls_.emplace(sock_, ctx.native_handle());
  }
  co_return co_await handshake(*tls_, host, {});
}

asio::awaitable<error> connection::handshake(tlsStream& t, const std::string& host, const std::string& proxy) {
  // Errors name the proxy, when it is the proxy's certificate that failed.
  const std::string step = proxy.empty() ? "tls handshake" : "tls handshake with proxy " + proxy;
  SSL* session = t.native_handle();
  if (!session) {
    close();
    co_return errTlsHandshake(asio::error::no_memory, step);
  }
  // OpenSSL checks the name (or address) against the certificate during the
  // handshake, so a mismatch fails it with a verification result that says so.
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  boost::system::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  bool named = false;
  if (notAddress) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(session, host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  } else {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  if (!named) {
    close();
    co_return errTlsHostCheck(host, proxy.empty() ? "tls" : "tls with proxy " + proxy);
  }
  auto [ec, unused] = co_await t.async_handshake(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    const long verified = SSL_get_verify_result(session);
    close();
    if (verified != X509_V_OK) {
      co_return errTlsVerify(X509_verify_cert_error_string(verified), step);
    }
    co_return errTlsHandshake(ec, step);
  }
  co_return error{};
}

}  // namespace kst
