// The set of open connections: admits up to a limit in all and a smaller one
// per source address, makes room by evicting connections that sit idle
// between requests, and tells every one of them to stop when the service
// shuts down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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
    // Called twice a request, so it takes no lock.
    void idle(bool waiting) noexcept;

   private:
    friend class connections;
    ticket(connections* owner, std::uint64_t id, std::shared_ptr<std::atomic<std::uint64_t>> idle)
        : owner_(owner), id_(id), idle_(std::move(idle)) {}
    connections* owner_;
    std::uint64_t id_;
    std::shared_ptr<std::atomic<std::uint64_t>> idle_;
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
    // 0 while busy; else the order of going idle. Shared with the ticket,
    // which outlives the entry when it is evicted.
    std::shared_ptr<std::atomic<std::uint64_t>> idleSince;
  };

  void release(std::uint64_t id);
  // The connection idle the longest, from `address` or from anywhere when
  // it is null; entries_.end() when none is idle.
  std::map<std::uint64_t, entry>::iterator oldestIdle(const std::string* address);

  mutable std::mutex mu_;
  const std::size_t limit_;
  const std::size_t perAddress_;
  std::uint64_t nextId_ = 0;
  std::atomic<std::uint64_t> idleOrder_{0};
  bool stopping_ = false;
  std::map<std::uint64_t, entry> entries_;
  std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace kst::server
