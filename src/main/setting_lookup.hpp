// Where the program's settings come from: a lookup by name, so that the
// rules reading them can be given settings other than the environment's.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace kst {

// The value of a named setting, or nullopt when it is not set.
using settingLookup = std::function<std::optional<std::string_view>(const char* name)>;

// The process environment as a lookup.
std::optional<std::string_view> processEnvironment(const char* name);

}  // namespace kst
