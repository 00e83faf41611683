// When the service's TLS certificate expires, for the metrics: read from
// the certificate in memory, so a reloaded one shows at the next scrape.
#pragma once

#include <cstdint>
#include <optional>

#include <openssl/types.h>

namespace kst::server {

// The certificate's notAfter, seconds since the epoch; nullopt when it
// has none that reads.
std::optional<std::int64_t> notAfterOf(const X509* certificate);

// The same for the certificate a server context presents; nullopt when it
// holds none.
std::optional<std::int64_t> certificateExpiry(const SSL_CTX* context);

}  // namespace kst::server
