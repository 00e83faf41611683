#include "connections.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "admission.hpp"

namespace kst::server {

namespace {

std::int64_t ticks(connections::clock::time_point t) {
  // Never 0 or -1, the states that are not a time.
  return std::max<std::int64_t>(t.time_since_epoch().count(), 1);
}

}  // namespace

connections::ticket::ticket(connections* owner, std::unique_ptr<slot> s)
    : owner_(owner), slot_(std::move(s)) {}

connections::ticket::ticket(ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), slot_(std::move(other.slot_)) {}

connections::ticket::~ticket() {
  if (owner_) {
    std::lock_guard lock(owner_->mu_);
    owner_->release(*slot_);
  }
}

void connections::ticket::onStop(std::function<void()> action) {
  {
    std::lock_guard lock(owner_->mu_);
    // No owner means stopped or evicted: either way the action is due now.
    if (!owner_->stopping_ && slot_->owner) {
      slot_->stop = std::move(action);
      return;
    }
  }
  action();
}

void connections::ticket::idle(bool waiting) noexcept {
  if (!waiting) {
    // Seen late, it only lets the queues look at a busy connection once
    // more: no ordering needed.
    slot_->state.store(busy, std::memory_order_relaxed);
    return;
  }
  slot_->state.store(ticks(clock::now()));
  // Paired with the queues' own check after they drop a slot (unqueue): one
  // of the two sees the other's store.
  if (!slot_->queued.load()) {
    std::lock_guard lock(owner_->mu_);
    owner_->requeue(*slot_);
  }
}

connections::connections(std::size_t limit, std::size_t perClient, clock::duration grace)
    : limit_(limit), perClient_(perClient), grace_(grace.count()) {}

connections::~connections() = default;

void connections::requeue(slot& s) {
  if (!s.owner || s.in != queue::none) return;
  s.in = queue::pending;
  s.seenState = s.state.load();
  s.queued.store(true);
  pending_.push_back(s);
}

void connections::unlink(slot& s) {
  if (s.in == queue::pending) pending_.erase(pending_.iterator_to(s));
  if (s.in == queue::candidates) {
    auto& c = *s.owner;
    unindex(c);
    c.candidates.erase(c.candidates.iterator_to(s));
    reindex(c);
  }
  s.in = queue::none;
}

void connections::unqueue(slot& s, std::int64_t now) {
  unlink(s);
  s.queued.store(false);
  // It may have started waiting again after the caller looked.
  const auto state = s.state.load();
  if (state <= busy) return;
  if (state + grace_ <= now) {
    s.seenState = state;
    addCandidate(*s.owner, s, state + grace_);
  } else {
    requeue(s);
  }
}

void connections::unindex(client& c) {
  if (!c.indexed) return;
  index_.erase(index_.iterator_to(c));
  c.indexed = false;
}

void connections::reindex(client& c) {
  unindex(c);
  if (c.candidates.empty()) return;
  c.oldest = c.candidates.begin()->candidateSince;
  index_.insert(c);
  c.indexed = true;
}

void connections::addCandidate(client& c, slot& s, std::int64_t since) {
  s.in = queue::candidates;
  s.candidateSince = since;
  s.queued.store(true);
  unindex(c);
  c.candidates.insert(s);
  reindex(c);
}

void connections::promoteDue(std::int64_t now) {
  // Each slot goes to the back at most once a call: the loop ends.
  for (std::size_t movable = pending_.size(); !pending_.empty();) {
    slot& s = pending_.front();
    const auto state = s.state.load();
    if (state == busy) {
      unqueue(s, now);  // it queues itself again when it next waits
      continue;
    }
    if (state + grace_ <= now) {
      pending_.pop_front();
      s.seenState = state;
      addCandidate(*s.owner, s, state + grace_);
      continue;
    }
    // The oldest wait still within its grace; or one since a later answer
    // than when it was queued, looked at again after the others.
    if (state == s.seenState || movable == 0) break;
    --movable;
    pending_.pop_front();
    s.seenState = state;
    pending_.push_back(s);
  }
}

connections::slot* connections::firstCandidate(client& c, std::int64_t now) {
  while (!c.candidates.empty()) {
    slot& s = *c.candidates.begin();
    if (s.state.load() == s.seenState) return &s;
    // Started since it arrived, or waiting since a later answer: it goes
    // where that wait puts it.
    unqueue(s, now);
  }
  return nullptr;
}

connections::client* connections::largestWithCandidate(std::int64_t now) {
  while (!index_.empty()) {
    client& c = *index_.begin();
    if (firstCandidate(c, now)) return &c;
  }
  return nullptr;
}

void connections::forget(slot& s) {
  client& c = *s.owner;
  unlink(s);
  // Keeps the lock-free path of idle() from ever asking for the lock again.
  s.queued.store(true);
  all_.erase(all_.iterator_to(s));
  s.owner = nullptr;
  --open_;
  unindex(c);
  --c.count;
  reindex(c);
  if (c.count == 0) clients_.erase(clients_.find(c.key));
}

connections::eviction connections::evict(slot& s, clock::time_point now,
                                         std::function<void()>& stop) {
  const bool silent = s.seenState == unstarted;
  const auto since = silent ? s.arrived : clock::time_point(clock::duration(s.seenState));
  eviction e{silent ? evictionReason::silent : evictionReason::idle, s.peer, now - since};
  stop = std::move(s.stop);
  forget(s);
  return e;
}

connections::admission connections::admit(const std::string& key, std::string peer) {
  admission out;
  std::function<void()> evicted;
  const auto now = clock::now();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      out.refused = refusalReason::stopping;
      return out;
    }
    const auto nowTicks = ticks(now);
    promoteDue(nowTicks);
    const auto [known, added] = clients_.try_emplace(key);
    client& c = known->second;
    if (added) c.key = key;
    // Candidates are looked for only when room must be made: letting a
    // connection in while there is room touches none of them.
    const bool full = open_ >= limit_;
    const bool atLimit = c.count >= perClient_;
    slot* own = full || atLimit ? firstCandidate(c, nowTicks) : nullptr;
    client* largest = full && !atLimit ? largestWithCandidate(nowTicks) : nullptr;
    const admissionView view{open_, limit_, c.count, perClient_, own != nullptr,
                             largest ? largest->count : 0};
    slot* victim = nullptr;
    switch (chooseAdmission(view)) {
      case admissionChoice::admit:
        break;
      case admissionChoice::takeOwn:
        victim = own;
        break;
      case admissionChoice::takeLargest:
        victim = firstCandidate(*largest, nowTicks);
        break;
      case admissionChoice::refuse:
        if (c.count == 0) clients_.erase(known);
        out.refused = atLimit ? refusalReason::maxPerAddress : refusalReason::maxConnections;
        return out;
    }
    // The newcomer first, so that its client, counted at least once, stays.
    auto s = std::make_unique<slot>();
    s->owner = &c;
    s->peer = std::move(peer);
    s->arrived = now;
    all_.push_back(*s);
    ++open_;
    unindex(c);
    ++c.count;
    reindex(c);
    addCandidate(c, *s, ticks(now));
    if (victim) out.evicted = evict(*victim, now, evicted);
    out.ticket.emplace(ticket(this, std::move(s)));
  }
  if (evicted) evicted();
  return out;
}

void connections::release(slot& s) {
  if (s.owner) forget(s);
}

void connections::stopAll() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : all_) {
      if (s.stop) actions.push_back(std::move(s.stop));
    }
  }
  for (auto& action : actions) action();
}

std::size_t connections::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t connections::openFrom(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(key);
  return it == clients_.end() ? 0 : it->second.count;
}

}  // namespace kst::server
