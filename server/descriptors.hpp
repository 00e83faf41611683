// The file descriptors the service needs, against what the system grants.
#pragma once

#include <cstddef>
#include <string>

namespace kst::server {

// How many connections may be told with a 503 that there is no room, at most,
// beside the `maxConnections` served.
std::size_t refusalSlots(std::size_t maxConnections);

// Descriptors kept for the service itself: standard streams, the listener,
// the event loop, certificate files.
inline constexpr std::size_t reservedDescriptors = 64;

struct descriptorFit {
  std::size_t maxConnections = 0;  // what fits, at most what was asked
  std::string warning;             // set when fewer fit than asked
  std::string error;               // set when not even one fits
};

// The connection limit that fits under a descriptor limit of `available`.
descriptorFit fitConnections(std::size_t wanted, std::size_t available);

// Raises the soft descriptor limit to the hard one and fits `wanted`
// connections under it.
descriptorFit raiseDescriptorLimit(std::size_t wanted);

}  // namespace kst::server
