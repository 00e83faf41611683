// A worker's measured uploads: sizes chosen from the rate seen so far until
// the window ends, then one probe, whose status credits the last upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "speedtest/mode.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "speedtest/warm_figures.hpp"

namespace kst {

// What the loop needs of the world, so that it can run without a service.
struct uploadIo {
  // One exchange of `kind` and `size` (see doExchange): how long it took and
  // its error.
  std::function<boost::asio::awaitable<std::pair<duration, error>>(mode kind, std::int64_t size, bool measuring)>
      exchange;
  std::function<timePoint()> now;
};

// Uploads from the warm-up's size and rate until chooseSize stops or
// `windowEnd` passes, then one probe. Adds one to `started` before each
// upload is sent. Returns the first error, after which nothing more is sent.
boost::asio::awaitable<error> uploadLoop(uploadIo io, std::span<const std::int64_t> sizes, warmFigures fig,
                                         timePoint windowEnd, std::atomic<std::int64_t>& started);

}  // namespace kst
