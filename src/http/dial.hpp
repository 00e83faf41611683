// Connecting to one of several addresses the way RFC 8305 describes: the
// address families take turns, a new attempt starts 250 ms after the previous
// one (at once when that one has already failed), and the first connection
// that is established is kept while the others are abandoned and closed.
// A host whose IPv6 addresses lead nowhere so costs 250 ms, not the warm-up.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.hpp"

namespace kst {

// The pause between the starts of two connection attempts (RFC 8305's
// recommended "Connection Attempt Delay").
inline constexpr duration attemptDelay = std::chrono::milliseconds(250);

// `endpoints` reordered so that the families alternate, beginning with the
// family of the first; within a family the order stays.
std::vector<boost::asio::ip::tcp::endpoint> interleaveFamilies(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Connects `sock` (closed, on a strand) to the first of `endpoints`, in the
// interleaved order, that accepts. The attempts run on `sock`'s executor; the
// sockets of the losing attempts never leave this function. On failure the
// error of the attempt that failed last; a cancellation of the awaiting
// coroutine ends every attempt.
boost::asio::awaitable<boost::system::error_code> connectFirst(boost::asio::ip::tcp::socket& sock,
                                                               std::vector<boost::asio::ip::tcp::endpoint> endpoints,
                                                               duration delay = attemptDelay);

}  // namespace kst
