/*
 * Changes environment variables and puts the earlier values back on destruction, from a map filled
 * at the first change of each name.
 */
#include "support/env_guard.hpp"

#include <cstdlib>

namespace kst::testing {

namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

envGuard::envGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

envGuard::~envGuard() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

void envGuard::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    // Copied before the change, since setenv may invalidate the pointer; an empty optional records
    // that the variable was unset.
    const char* old = std::getenv(name.c_str());
    saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  apply(name, value);
}

}  // namespace kst::testing
