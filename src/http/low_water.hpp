// How many bytes the kernel gathers before it wakes a connection that waits
// for more of a download body (the socket's SO_RCVLOWAT). Waking for every
// few kilobytes costs a wake-up, an empty recv and a re-arm of epoll each
// time; gathering about a millisecond of the connection's own pace first
// saves that. A peer that pauses can leave up to the mark unread for as long
// as it pauses: the live readings then lag by those bytes, and when the
// download window's closing cuts such a wait, the bytes held are taken
// without waiting and still counted (connection::dropSome).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/clock.hpp"

namespace kst {

// The mark for a connection that took `bytes` over `over` (its pace), when at
// least `certain` more bytes are sure to arrive on its socket. Never above
// `certain`, or the body's last bytes would not wake it; 1 (wake for any
// byte) when gathering would save little; otherwise a power of two from
// 4 KiB to 64 KiB.
std::size_t lowWater(std::uint64_t bytes, duration over, std::uint64_t certain) noexcept;

}  // namespace kst
