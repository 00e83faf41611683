/*
 * Turns a certificate's end date into epoch seconds, with nullopt for a null input or an
 * unreadable date.
 */
#include "certificate_expiry.hpp"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kst::server {

std::optional<std::int64_t> notAfterOf(const X509* certificate) {
  if (!certificate) return std::nullopt;
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
  std::tm when{};
  // ASN1_TIME_to_tm takes a null time to mean the current one, so null is ruled out first.
  if (!notAfter || ASN1_TIME_to_tm(notAfter, &when) != 1) return std::nullopt;
  // ASN1_TIME_to_tm gives UTC.
  return static_cast<std::int64_t>(::timegm(&when));
}

std::optional<std::int64_t> certificateExpiry(const SSL_CTX* context) {
  if (!context) return std::nullopt;
  return notAfterOf(SSL_CTX_get0_certificate(context));
}

}  // namespace kst::server
