#include "connections.hpp"

#include <utility>
#include <vector>

namespace kst::server {

connections::ticket::ticket(ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

connections::ticket::~ticket() {
  if (owner_) owner_->release(id_);
}

void connections::ticket::onStop(std::function<void()> action) {
  {
    std::lock_guard lock(owner_->mu_);
    if (!owner_->stopping_) {
      owner_->stops_[id_] = std::move(action);
      return;
    }
  }
  action();
}

std::optional<connections::ticket> connections::admit() {
  std::lock_guard lock(mu_);
  if (stopping_ || open_ >= limit_) return std::nullopt;
  ++open_;
  return ticket(this, nextId_++);
}

void connections::stopAll() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, action] : stops_) actions.push_back(std::move(action));
    stops_.clear();
  }
  for (auto& action : actions) action();
}

std::size_t connections::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void connections::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  --open_;
  stops_.erase(id);
}

}  // namespace kst::server
