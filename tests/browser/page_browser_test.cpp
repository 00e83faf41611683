// The service's page in a real browser: the service started over http and
// over https (a certificate of the test CA), and tests/browser/page_check.mjs
// driving headless Chromium through both directions on each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kst::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path checkDir = KST_BROWSER_CHECK_DIR;

TEST(PageInBrowser, MeasuresBothWaysOverHttpAndHttps) {
  // Installed by scripts/setup.sh; without them this test cannot say anything.
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is missing: run scripts/setup.sh";
  ASSERT_TRUE(std::filesystem::exists(checkDir / "node_modules/puppeteer-core"))
      << "puppeteer-core is missing: run scripts/setup.sh (npm ci in " << checkDir << ")";

  testCa ca;
  // Several threads: one thread of a sanitizer build, on a busy machine,
  // cannot carry the page's uploads through TLS within its warm-up.
  constexpr unsigned threads = 4;
  serviceProcess plain(KST_SERVER_BIN, std::nullopt, threads);
  serviceProcess secure(KST_SERVER_BIN, serviceProcess::tlsFiles{ca.certFile(), ca.keyFile()}, threads);
  const std::string httpUrl = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
  const std::string httpsUrl = "https://localhost:" + std::to_string(secure.port()) + "/";

  launchSpec spec;
  spec.path = "/usr/bin/node";
  spec.argv = {"node", (checkDir / "page_check.mjs").string(), "--cert", ca.certFile(), httpUrl,
               httpsUrl};
  spec.env = environmentWith({});
  // Three runs of both directions take about 45 s; a busy machine may take
  // several times that to start a browser, never to fail a check.
  const auto result = run(spec, 280s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.how.code, 0) << result.out << result.err;
  std::cout << result.out;
}

}  // namespace
}  // namespace kst::testing
