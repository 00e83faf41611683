/*
 * Replaces the global operator new and delete so that a running meter can follow how much heap its
 * thread holds. Each form of new goes through allocate and each form of delete through release,
 * which adjust one thread-local record before handing the memory on. A heapMeter object has no
 * data of its own: its constructor resets and starts that record, its destructor stops it, and
 * peak() reads it. Use one meter at a time per thread, and create, read and destroy it on that
 * thread.
 */
#include "heap_meter.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace kst::fuzz {
namespace {

// Per thread, so that other threads' allocations never count; a meter
// measures one thread's work.
struct meterState {
  bool on = false;
  std::int64_t live = 0;
  std::int64_t peak = 0;
};
// The initial values are constants, so allocations made before main find a meter that is off.
thread_local meterState meter;

void counted(void* p) noexcept {
  if (!meter.on || p == nullptr) return;
  // Uses the block's real size, which can exceed the request, because the same figure can be read
  // again from the pointer when it is freed.
  meter.live += static_cast<std::int64_t>(malloc_usable_size(p));
  meter.peak = std::max(meter.peak, meter.live);
}

// Memory allocated before the meter started and freed while it runs counts
// as a drop below the start: a peak only ever reads low because of it.
void uncounted(void* p) noexcept {
  if (!meter.on || p == nullptr) return;
  meter.live -= static_cast<std::int64_t>(malloc_usable_size(p));
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    // A request for zero bytes must still yield a distinct non-null pointer, which malloc(0) does
    // not promise, so one byte is asked for.
    p = std::malloc(n == 0 ? 1 : n);
  } else if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) {
    p = nullptr;
  }
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  counted(p);
  return p;
}

void release(void* p) noexcept {
  // Must come before free, since the size can only be read while the block is still allocated.
  uncounted(p);
  std::free(p);
}

}  // namespace

// Starts from zero whatever an earlier meter left behind; a second meter on the same thread would
// wipe the first one's figures.
heapMeter::heapMeter() { meter = meterState{true, 0, 0}; }
heapMeter::~heapMeter() { meter.on = false; }
std::int64_t heapMeter::peak() const noexcept { return meter.peak; }

}  // namespace kst::fuzz

// The replaceable global allocation functions, every form, over malloc.
using kst::fuzz::allocate;
using kst::fuzz::release;
// Alignment that malloc already guarantees, so the forms without an alignment argument take the
// malloc branch.
constexpr std::size_t plain = alignof(std::max_align_t);

void* operator new(std::size_t n) { return allocate(n, plain, false); }
void* operator new[](std::size_t n) { return allocate(n, plain, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, plain, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, plain, true); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The size passed in is not needed, as the allocator knows the block's own.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// Memory from posix_memalign is given back with free like any other, so aligned blocks need no
// separate path.
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
