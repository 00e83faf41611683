// The one number syntax the service accepts, on its command line and in
// requests alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst::server {

// ASCII digits only: no sign, no spaces, no base prefix, no fraction, not
// empty, and within 64 bits. Leading zeros are fine.
std::optional<std::uint64_t> parseDecimal(std::string_view text) noexcept;

}  // namespace kst::server
