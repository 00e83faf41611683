// The heap a piece of code holds, counted by this binary's own global
// operator new and delete: while a meter runs, the bytes allocated and not
// yet freed on its thread, and the most of them at any one time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kst::fuzz {

class heapMeter {
 public:
  heapMeter();
  ~heapMeter();
  heapMeter(const heapMeter&) = delete;
  heapMeter& operator=(const heapMeter&) = delete;

  // The most bytes held at once since the meter started: allocations less
  // frees, each counted at its usable size (what the allocator gave).
  std::int64_t peak() const noexcept;
};

}  // namespace kst::fuzz
