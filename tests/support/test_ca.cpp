/*
 * Makes a self-signed CA and a server certificate signed by it in memory, then writes both
 * certificates and the server's key as PEM files into a fresh temporary directory. The CA has to
 * be built first, because newCert takes the issuer's name and key from it. The CA's own key is not
 * written out, so nothing more can be signed by it once the constructor returns. Failures reported
 * through check() surface as std::runtime_error.
 */
#include "support/test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kst::testing {

namespace {

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;
using certPtr = std::unique_ptr<X509, certFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

keyPtr newKey(bool rsa = false) {
  // The key size is a variadic argument that OpenSSL reads as a size_t, so a plain int would not
  // do.
  keyPtr k(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

certPtr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                const char* names = nullptr) {
  certPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Without an issuer the certificate is its own: its name goes in as the issuer's, and the last
  // step signs with its own key.
  X509* signer = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void writeFile(const std::string& path, const auto& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening an output file");
  const bool ok = write(f);
  // Closed before the check, so that a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "writing PEM");
}

}  // namespace

testCa::testCa(const options& o) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kst-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, which is why the pattern is a mutable string.
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";

  keyPtr caKey = newKey();
  certPtr ca = newCert(caKey.get(), "kestrix test CA", 1, nullptr, nullptr);
  keyPtr serverKey = newKey(o.rsaServerKey);
  certPtr server = newCert(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), o.names.c_str());

  writeFile(caFile_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  writeFile(certFile_, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  writeFile(keyFile_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

testCa::~testCa() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kst::testing
