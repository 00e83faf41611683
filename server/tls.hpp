// The https side: the server's TLS context.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace kst::server {

struct tlsSetup {
  std::optional<boost::asio::ssl::context> context;
  std::string error;  // set when there is no context
};

// A server context for the PEM certificate chain and private key, accepting
// TLS 1.2 and newer only; TLS 1.2 with ECDHE and AEAD suites in the
// server's order.
tlsSetup makeTlsContext(const std::string& certFile, const std::string& keyFile);

}  // namespace kst::server
