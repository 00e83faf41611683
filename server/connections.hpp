// The set of open connections: admits up to a limit in all and a smaller one
// per client, makes room by evicting connections that wait (admission.hpp
// says which), and tells every one of them to stop when the service shuts
// down.
//
// Admitting, refusing and evicting cost O(log clients), amortized, however
// many connections are open: a client's waiting connections sit in an
// ordered set of their own, and the clients with any in an ordered index. A connection
// changes state twice a request without a lock; the queues learn of it
// lazily, when they are next looked at.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include "admission.hpp"

namespace kst::server {

class connections {
  struct slot;
  struct client;

 public:
  using clock = std::chrono::steady_clock;

  // One admitted connection; its place is free again when the ticket dies or
  // when it is evicted.
  class ticket {
   public:
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&&) = delete;
    ticket(const ticket&) = delete;
    ~ticket();

    // `action` runs once when the service stops or evicts this connection,
    // or at once when the service has stopped already. It runs on the
    // stopping (or admitting) thread, so it should only post work.
    void onStop(std::function<void()> action);

    // True while the connection waits for its next request, false once a
    // whole request header is in hand. A new connection counts as waiting
    // for its first. Called twice a request: it takes no lock but the first
    // time a connection starts waiting after the queues dropped it.
    void idle(bool waiting) noexcept;

   private:
    friend class connections;
    ticket(connections* owner, std::unique_ptr<slot> s);
    connections* owner_;
    std::unique_ptr<slot> slot_;
  };

  // An evicted connection, for the log.
  struct eviction {
    evictionReason reason;
    std::string peer;
    clock::duration waited;  // since it arrived (silent) or last answered (idle)
  };

  // The ticket, when admitted, and the connection that made room, if one did;
  // without a ticket, why.
  struct admission {
    std::optional<connections::ticket> ticket;
    std::optional<eviction> evicted;
    refusalReason refused = refusalReason::maxConnections;
    explicit operator bool() const noexcept { return ticket.has_value(); }
  };

  // `grace`: how long a connection waits for its next request before it may
  // make room.
  explicit connections(std::size_t limit,
                       std::size_t perClient = std::numeric_limits<std::size_t>::max(),
                       clock::duration grace = std::chrono::seconds(10));
  ~connections();
  connections(const connections&) = delete;
  connections& operator=(const connections&) = delete;

  // A ticket unless the limits are reached with nothing that may make room,
  // or a stop was asked. `client` is the key the limits count by; `peer`
  // names the connection in the eviction it may suffer.
  admission admit(const std::string& client = {}, std::string peer = {});

  // Refuses new connections from now on and runs every stop action.
  void stopAll();

  std::size_t open() const;
  std::size_t openFrom(const std::string& client) const;

 private:
  using hook = boost::intrusive::list_member_hook<>;
  using indexHook = boost::intrusive::set_member_hook<>;

  // A connection's state word, written by its own thread without the lock.
  static constexpr std::int64_t unstarted = -1;
  static constexpr std::int64_t busy = 0;
  // Any other value: waiting since that many clock ticks.

  enum class queue : std::uint8_t { none, pending, candidates };

  struct slot {
    std::atomic<std::int64_t> state{unstarted};
    // Whether the slot sits in a queue; exact under the lock, a hint outside.
    std::atomic<bool> queued{false};
    // The rest under the lock.
    client* owner = nullptr;  // null once evicted or released
    std::string peer;
    std::function<void()> stop;
    clock::time_point arrived;
    hook allHook;
    hook queueHook;      // in pending_
    indexHook rankHook;  // in its client's candidates
    queue in = queue::none;
    std::int64_t seenState = unstarted;  // the state when it joined its queue
    // Since when it may make room: its arrival, or its last answer and the
    // grace after it.
    std::int64_t candidateSince = 0;
  };
  struct earlierFirst {
    bool operator()(const slot& a, const slot& b) const noexcept {
      return a.candidateSince < b.candidateSince;
    }
  };

  using slotList = boost::intrusive::list<
      slot, boost::intrusive::member_hook<slot, hook, &slot::queueHook>>;
  using allList = boost::intrusive::list<
      slot, boost::intrusive::member_hook<slot, hook, &slot::allHook>>;

  using candidateSet = boost::intrusive::multiset<
      slot, boost::intrusive::member_hook<slot, indexHook, &slot::rankHook>,
      boost::intrusive::compare<earlierFirst>>;

  struct client {
    std::string key;
    std::size_t count = 0;
    candidateSet candidates;  // may make room, oldest first (entries may be stale)
    std::int64_t oldest = 0;  // candidateSince of the first candidate while indexed
    indexHook index;
    bool indexed = false;
  };
  // Most connections first; among equals, the oldest candidate first.
  struct fewerFirst {
    bool operator()(const client& a, const client& b) const noexcept {
      if (a.count != b.count) return a.count > b.count;
      return a.oldest < b.oldest;
    }
  };
  using clientIndex = boost::intrusive::multiset<
      client, boost::intrusive::member_hook<client, indexHook, &client::index>,
      boost::intrusive::compare<fewerFirst>>;

  // All below run under mu_.
  void release(slot& s);
  void requeue(slot& s);
  // Connections that have waited past the grace become candidates.
  void promoteDue(std::int64_t now);
  // The client's first candidate that still may make room, dropping stale
  // ones; null when none.
  slot* firstCandidate(client& c, std::int64_t now);
  // The client holding the most connections that has a candidate.
  client* largestWithCandidate(std::int64_t now);
  // Takes `s` out of its queue.
  void unlink(slot& s);
  // The same, for a slot seen busy or waiting anew: one that waits becomes
  // a candidate again, or goes back to pending while in its grace.
  void unqueue(slot& s, std::int64_t now);
  void addCandidate(client& c, slot& s, std::int64_t since);
  void unindex(client& c);
  void reindex(client& c);
  // Removes `s` from every list and from its client's count.
  void forget(slot& s);
  eviction evict(slot& s, clock::time_point now, std::function<void()>& stop);

  mutable std::mutex mu_;
  const std::size_t limit_;
  const std::size_t perClient_;
  const std::int64_t grace_;
  std::size_t open_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::string, client> clients_;
  clientIndex index_;
  slotList pending_;  // waiting, not yet past the grace; roughly oldest first
  allList all_;
};

}  // namespace kst::server
