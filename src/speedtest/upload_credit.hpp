// The one-exchange-late crediting of measured uploads.
#pragma once

#include <cstdint>

namespace kst {

// What an exchange that reached its expected status credits: the previous
// measured upload's size (`pending`) when the exchange went over that
// upload's connection (`reused`), nothing when it needed a new one. Either
// way the pending size is spent.
inline std::int64_t takeCredit(std::int64_t& pending, bool reused) {
  const std::int64_t credit = reused ? pending : 0;
  pending = 0;
  return credit;
}

}  // namespace kst
