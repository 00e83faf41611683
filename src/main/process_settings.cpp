/*
 * Reads integers from environment variables, turning an unusable value into nullopt or a default.
 */
#include "main/process_settings.hpp"

#include <cstdlib>

#include "main/integer.hpp"

namespace kst {

std::optional<std::int64_t> expectedParentFromEnv() {
  const char* named = std::getenv("KESTRIX_SPEEDTEST_PARENT_PID");
  if (named == nullptr) return std::nullopt;
  return parseInteger(named);
}

int threadCapFromEnv() {
  const char* value = std::getenv("KESTRIX_SPEEDTEST_THREADS");
  if (value == nullptr || *value == '\0') return 2;
  const auto n = parseInteger(value);
  // A thousand threads is already absurd for 16 connections.
  if (!n || *n < 1 || *n > 1024) return 2;
  // The range check keeps this cast lossless: 1024 passes, 1025 has already given 2.
  return static_cast<int>(*n);
}

}  // namespace kst
