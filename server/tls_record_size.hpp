// How much of a download body one TLS record carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kst::server {

// A reader sees nothing of a record until all of it has arrived, so one that
// stops reading at some instant (a timed measurement) misses, on average,
// half a record per connection; each record also costs its framing (22 bytes
// or more). On a fast connection the framing matters more, on a slow one the
// half record: the record size balances the two for a connection delivering
// `bytesPerSecond` (0: not known yet) over a reading of a few seconds.
std::size_t tlsRecordSize(std::uint64_t bytesPerSecond);

}  // namespace kst::server
