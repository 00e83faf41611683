// The request size ladders shared by every worker.
#pragma once

#include <array>
#include <cstdint>

namespace kst {

inline constexpr std::array<std::int64_t, 5> downloadSizes{65'536, 1'048'576, 8'388'608, 33'554'432, 67'108'864};
inline constexpr std::array<std::int64_t, 4> uploadSizes{16'384, 65'536, 1'048'576, 8'388'608};

}  // namespace kst
