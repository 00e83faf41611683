// The set of open connections: admits up to a limit in all and a smaller one
// per source address, makes room by evicting connections that sit idle
// between requests, and tells every one of them to stop when the service
// shuts down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kst::server {

class connections {
 public:
  // One admitted connection; its slot is free again when the ticket dies or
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

    // Whether the connection waits for a next request with nothing of it
    // read yet: such connections are evicted first when room is needed.
    void idle(bool waiting);

   private:
    friend class connections;
    ticket(connections* owner, std::uint64_t id) noexcept : owner_(owner), id_(id) {}
    connections* owner_;
    std::uint64_t id_;
  };

  explicit connections(std::size_t limit,
                       std::size_t perAddress = std::numeric_limits<std::size_t>::max())
      : limit_(limit), perAddress_(perAddress) {}
  connections(const connections&) = delete;
  connections& operator=(const connections&) = delete;

  // A ticket while fewer than the limits are open (or an idle connection can
  // be evicted to make room) and no stop was asked. `address` is the key the
  // per-address limit counts by.
  std::optional<ticket> admit(const std::string& address = {});

  // Refuses new connections from now on and runs every stop action.
  void stopAll();

  std::size_t open() const;
  std::size_t openFrom(const std::string& address) const;

 private:
  struct entry {
    std::string address;
    std::function<void()> stop;
    std::uint64_t idleSince = 0;  // 0 while busy; else an order of going idle
  };

  void release(std::uint64_t id);
  // The connection idle the longest, from `address` or from anywhere when
  // it is null; entries_.end() when none is idle.
  std::map<std::uint64_t, entry>::iterator oldestIdle(const std::string* address);

  mutable std::mutex mu_;
  const std::size_t limit_;
  const std::size_t perAddress_;
  std::uint64_t nextId_ = 0;
  std::uint64_t idleOrder_ = 0;
  bool stopping_ = false;
  std::map<std::uint64_t, entry> entries_;
  std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace kst::server
