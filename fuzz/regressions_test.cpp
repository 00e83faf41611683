// Every saved fuzz input, seeds and found faults alike, replayed through the
// same checks as the fuzz targets, in every build.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "response_checks.hpp"
#ifdef KST_FUZZ_SERVER
#include "server_checks.hpp"
#endif

namespace kst::fuzz {
namespace {

namespace fs = std::filesystem;

using checkFn = std::string (*)(std::string_view);

const std::map<std::string, checkFn>& checks() {
  // Built on the first call and kept for the whole run. Each key is the name of a directory under
  // the replayed set, so a new target needs an entry here before its inputs can be replayed.
  static const std::map<std::string, checkFn> all = {
      {"acknowledgement", checkAcknowledgement}, {"integer", checkInteger},
      {"service_url", checkServiceUrl},          {"proxy_rule", checkProxyRule},
      {"number_formats", checkNumberFormats},    {"response_reading", checkResponseReading},
#ifdef KST_FUZZ_SERVER
      {"server_session", checkServerSession},    {"server_options", checkServerOptions},
#endif
  };
  return all;
}

std::string contents(const fs::path& p) {
  // Binary mode keeps NUL and line-end bytes exactly as saved; an empty file gives an empty input.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replays fuzz/<set>/<target>/* through that target's check.
void replay(const std::string& set) {
  const fs::path root = fs::path(KST_FUZZ_DIR) / set;
  // Stops here because iterating a missing directory would throw.
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int replayed = 0;
  for (const auto& dir : fs::directory_iterator(root)) {
    const auto name = dir.path().filename().string();
    const auto check = checks().find(name);
    // ASSERT leaves replay() at once, so the end iterator is never dereferenced below.
    ASSERT_NE(check, checks().end()) << "no check for " << dir.path();
    for (const auto& file : fs::directory_iterator(dir.path())) {
      // An empty string means the check passed. EXPECT lets the remaining files run after a
      // failure.
      EXPECT_EQ(check->second(contents(file.path())), "") << file.path();
      ++replayed;
    }
  }
  // Without this, a set of empty directories would pass having checked nothing.
  EXPECT_GT(replayed, 0);
}

TEST(FuzzInputs, Regressions) { replay("regressions"); }
TEST(FuzzInputs, Seeds) { replay("corpus"); }

}  // namespace
}  // namespace kst::fuzz
