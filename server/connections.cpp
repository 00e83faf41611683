#include "connections.hpp"

#include <utility>
#include <vector>

namespace kst::server {

connections::ticket::ticket(ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_), idle_(std::move(other.idle_)) {}

connections::ticket::~ticket() {
  if (owner_) owner_->release(id_);
}

void connections::ticket::onStop(std::function<void()> action) {
  {
    std::lock_guard lock(owner_->mu_);
    const auto it = owner_->entries_.find(id_);
    // Gone means stopped or evicted: either way the action is due now.
    if (!owner_->stopping_ && it != owner_->entries_.end()) {
      it->second.stop = std::move(action);
      return;
    }
  }
  action();
}

void connections::ticket::idle(bool waiting) noexcept {
  const std::uint64_t order =
      waiting ? owner_->idleOrder_.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  idle_->store(order, std::memory_order_relaxed);
}

std::map<std::uint64_t, connections::entry>::iterator connections::oldestIdle(
    const std::string* address) {
  auto best = entries_.end();
  std::uint64_t bestSince = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto since = it->second.idleSince->load(std::memory_order_relaxed);
    if (since == 0 || (address && it->second.address != *address)) continue;
    if (best == entries_.end() || since < bestSince) {
      best = it;
      bestSince = since;
    }
  }
  return best;
}

std::optional<connections::ticket> connections::admit(const std::string& address) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  auto idle = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    const auto known = byAddress_.find(address);
    const std::size_t fromAddress = known == byAddress_.end() ? 0 : known->second;
    auto victim = entries_.end();
    if (fromAddress >= perAddress_) {
      victim = oldestIdle(&address);
      if (victim == entries_.end()) return std::nullopt;
    } else if (entries_.size() >= limit_) {
      victim = oldestIdle(nullptr);
      if (victim == entries_.end()) return std::nullopt;
    }
    if (victim != entries_.end()) {
      evicted = std::move(victim->second.stop);
      if (--byAddress_[victim->second.address] == 0) byAddress_.erase(victim->second.address);
      entries_.erase(victim);
    }
    id = nextId_++;
    entries_.emplace(id, entry{address, {}, idle});
    ++byAddress_[address];
  }
  if (evicted) evicted();
  return ticket(this, id, std::move(idle));
}

void connections::stopAll() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, e] : entries_) {
      if (e.stop) actions.push_back(std::move(e.stop));
    }
  }
  for (auto& action : actions) action();
}

std::size_t connections::open() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t connections::openFrom(const std::string& address) const {
  std::lock_guard lock(mu_);
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

void connections::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;  // evicted: its slot went then
  if (--byAddress_[it->second.address] == 0) byAddress_.erase(it->second.address);
  entries_.erase(it);
}

}  // namespace kst::server
