// Memory for one request's header fields at a time: a connection parses
// every header into the same block, so a request of ordinary size costs no
// heap allocation. What does not fit comes from the heap as usual.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kst::server {

class headerArena {
 public:
  static constexpr std::size_t capacity = 2048;

  headerArena() = default;
  headerArena(const headerArena&) = delete;
  headerArena& operator=(const headerArena&) = delete;

  // Room for `bytes` aligned to `align`, or null when the block is full.
  void* take(std::size_t bytes, std::size_t align) noexcept {
    const std::size_t start = (used_ + align - 1) / align * align;
    if (start > capacity || capacity - start < bytes) return nullptr;
    used_ = start + bytes;
    return block_.data() + start;
  }

  bool holds(const void* p) const noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    // Compared as integers: pointers into different objects have no order.
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    const auto first = reinterpret_cast<std::uintptr_t>(block_.data());
    return at >= first && at < first + capacity;
  }

  // Every block handed out is free again; only once nothing uses them.
  void clear() noexcept { used_ = 0; }

 private:
  alignas(std::max_align_t) std::array<std::byte, capacity> block_;
  std::size_t used_ = 0;
};

// An allocator drawing on a headerArena, for Beast's fields. Freeing memory
// of the arena does nothing: the arena is cleared between requests.
template <class T>
class arenaAllocator {
 public:
  using value_type = T;

  explicit arenaAllocator(headerArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  arenaAllocator(const arenaAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(std::size_t n) {
    if (void* p = arena_->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_->holds(p)) std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const arenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena_;
  }

 private:
  template <class U>
  friend class arenaAllocator;
  headerArena* arena_;
};

}  // namespace kst::server
