// The upload body: a count of zero bytes still to deliver, served from one
// shared page of zeros, so no buffer of an upload's size ever exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kst {

// 64 KiB of zeros shared by every upload of the process.
std::span<const std::byte> zeroPage() noexcept;

struct zeros {
  std::int64_t left = 0;

  // The reader contract: fills buf with up to left zeros; returns the count
  // and whether the data has ended (only with a count of 0).
  std::pair<std::size_t, bool> read(std::span<std::byte> buf) noexcept;

  // The next piece to send, at most `max` bytes, as a slice of zeroPage(),
  // taken off `left`. Empty once everything was delivered.
  std::span<const std::byte> take(std::size_t max) noexcept;
};

}  // namespace kst
