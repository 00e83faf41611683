// One libFuzzer target: feeds each input to the check named by
// KST_FUZZ_CHECK and stops at the first property that fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checks.hpp"
#ifdef KST_FUZZ_HEADER
#include KST_FUZZ_HEADER
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string failure = kst::fuzz::KST_FUZZ_CHECK(input);
  if (!failure.empty()) {
    std::fprintf(stderr, "property failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
