// A private certificate authority for tests: a CA and a server certificate for
// "localhost", 127.0.0.1 and ::1 (or other names), written as PEM files to a
// temporary directory that lives as long as the object.
#pragma once

#include <string>

namespace kst::testing {

class testCa {
 public:
  struct options {
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";  // the server's subjectAltName
    bool rsaServerKey = false;  // an RSA key, for key exchanges without a signature; else EC P-256
  };
  testCa() : testCa(options{}) {}
  explicit testCa(const options& o);
  testCa(const testCa&) = delete;
  testCa& operator=(const testCa&) = delete;
  ~testCa();

  const std::string& dir() const { return dir_; }
  const std::string& caFile() const { return caFile_; }      // trust this (SSL_CERT_FILE)
  const std::string& certFile() const { return certFile_; }  // the server's chain
  const std::string& keyFile() const { return keyFile_; }    // the server's key

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
};


}  // namespace kst::testing
