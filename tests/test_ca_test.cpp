// The test CA's certificates verify with OpenSSL's own command line tool, so a
// TLS test that fails points at the code under test, not at the fixture.
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kst::testing {
namespace {

TEST(TestCa, ServerCertificateVerifiesAgainstCa) {
  std::string dir;
  {
    testCa ca;
    dir = ca.dir();
    EXPECT_TRUE(std::filesystem::exists(ca.keyFile()));
    const std::string cmd = "openssl verify -CAfile " + ca.caFile() +
                            " -verify_hostname localhost -verify_ip 127.0.0.1 " + ca.certFile() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string wrongName =
        "openssl verify -CAfile " + ca.caFile() + " -verify_hostname example.org " + ca.certFile() + " >/dev/null 2>&1";
    EXPECT_NE(std::system(wrongName.c_str()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Other names, and an RSA key, as asked. OpenSSL's own rules let a partial
// wildcard name a host, so a client that refuses one does so by its own rule.
TEST(TestCa, ServerCertificateCarriesTheNamesAndKeyAsked) {
  const testCa partial({.names = "DNS:svc*.example.test"});
  const auto verify = [&](const std::string& args) {
    const std::string cmd = "openssl verify -CAfile " + partial.caFile() + " " + args + " " + partial.certFile() +
                            " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(verify("-verify_hostname svc1.example.test"), 0);
  EXPECT_NE(verify("-verify_hostname localhost"), 0);
  const testCa rsa({.rsaServerKey = true});
  const std::string isRsa = "openssl pkey -in " + rsa.keyFile() + " -noout -text | grep -q 'Private-Key: (2048 bit'";
  EXPECT_EQ(std::system(isRsa.c_str()), 0);
}

}  // namespace
}  // namespace kst::testing
