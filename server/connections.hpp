// The set of open connections: admits up to a limit, and tells every one of
// them to stop when the service shuts down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace kst::server {

class connections {
 public:
  // One admitted connection; its slot is free again when the ticket dies.
  class ticket {
   public:
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&&) = delete;
    ticket(const ticket&) = delete;
    ~ticket();

    // `action` runs once when the service stops, or at once when it already
    // has. It runs on the stopping thread, so it should only post work.
    void onStop(std::function<void()> action);

   private:
    friend class connections;
    ticket(connections* owner, std::uint64_t id) noexcept : owner_(owner), id_(id) {}
    connections* owner_;
    std::uint64_t id_;
  };

  explicit connections(std::size_t limit) : limit_(limit) {}
  connections(const connections&) = delete;
  connections& operator=(const connections&) = delete;

  // A ticket while fewer than the limit are open and no stop was asked.
  std::optional<ticket> admit();

  // Refuses new connections from now on and runs every stop action.
  void stopAll();

  std::size_t open() const;

 private:
  void release(std::uint64_t id);

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t open_ = 0;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

}  // namespace kst::server
