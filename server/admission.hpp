// Who makes room when a connection arrives: the rule alone, without the
// bookkeeping that feeds it (connections.hpp holds that).
//
// A client is an IPv4 address or an IPv6 /56. A connection may make room
// only while it waits: before its first whole request (silent), or once it
// has waited for its next request longer than a grace that covers the
// pauses inside one test (idle). Connections in an exchange, or between the
// requests of a test, never make room.
#pragma once

#include <cstddef>

namespace kst::server {

// Why a connection was evicted: it never sent a whole request, or it had
// waited for its next one longer than the grace.
enum class evictionReason { silent, idle };

// Why a connection was turned away unserved: the service held its
// --max-connections, its client its --max-per-address, or the service was
// stopping; with --proxy-protocol, it came from outside --trusted-proxy or
// sent no valid PROXY header in time.
enum class refusalReason { maxConnections, maxPerAddress, stopping, untrustedSource, proxyHeader };

enum class admissionChoice {
  admit,        // room is free
  takeOwn,      // the newcomer's client gives up one of its waiting connections
  takeLargest,  // the client holding the most connections gives one up
  refuse,
};

// What the choice depends on, seen at the newcomer's arrival.
struct admissionView {
  std::size_t open = 0;        // connections open in all
  std::size_t limit = 0;       // at most this many in all
  std::size_t fromClient = 0;  // open from the newcomer's client
  std::size_t perClient = 0;   // at most this many from one client
  bool clientWaits = false;    // the newcomer's client holds a connection that may make room
  // Connections held by the client that holds the most among those with a
  // connection that may make room; 0 when none may.
  std::size_t largestWaiting = 0;
};

// A client at its own limit makes room from its own waiting connections or
// is refused. Otherwise, when the service is full, room comes from the
// client holding the most connections, provided it holds more than the
// newcomer's client does: a handful of clients cannot push each other (or
// anyone smaller) out, while anyone holding fewer can always get in past
// them. Failing that, the newcomer's own waiting connection makes room.
admissionChoice chooseAdmission(const admissionView& v) noexcept;

}  // namespace kst::server
