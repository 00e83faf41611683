/*
 * Adapts getenv to the lookup type, keeping unset apart from empty.
 */
#include "main/setting_lookup.hpp"

#include <cstdlib>

namespace kst {

std::optional<std::string_view> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Borrows the environment's storage, which setenv may invalidate.
  return std::string_view(value);
}

}  // namespace kst
