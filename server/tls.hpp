// The https side: the server's TLS context.
#pragma once

#include <memory>
#include <mutex>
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

// The context new handshakes use. A reload replaces it whole: connections
// hold on to the one they began with, so nothing in flight notices.
class tlsContexts {
 public:
  explicit tlsContexts(boost::asio::ssl::context first);
  std::shared_ptr<boost::asio::ssl::context> current() const;
  void replace(boost::asio::ssl::context next);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace kst::server
