// The integer rule shared by the configuration, the parent watch and the
// thread cap: an optional single sign, then ASCII digits, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst {

// Leading zeros are fine ("08" is 8); spaces, underscores, base prefixes, a
// decimal point, an empty value, a lone sign or a value outside the signed
// 64-bit range give nullopt.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace kst
