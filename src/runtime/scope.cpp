/*
 * Implements scopes as shared state blocks that end at most once and keep the first reason. A
 * child registers a hook with its parent, so ending the parent ends the child with the parent's
 * error, and so on down the tree. The links between the two are weak both ways, so neither keeps
 * the other alive.
 */
#include "runtime/scope.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kst {

namespace asio = boost::asio;

namespace detail {

struct scopeState {
  std::mutex mu;
  std::atomic<bool> ended{false};
  error why;              // written once, under mu, before `ended` turns true
  bool never = false;     // the background scope
  std::optional<timePoint> deadline;
  std::uint64_t nextHook = 0;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::function<void()> stopTimer;
  scopeHook parentLink;   // our registration with the parent

  // The first call decides the reason; later calls, and any on the background scope, return
  // without effect. Writing why before the release store lets err() read it without the lock.
  void end(const error& e) {
    std::map<std::uint64_t, std::function<void()>> toRun;
    std::function<void()> stop;
    {
      std::lock_guard lock(mu);
      if (ended.load(std::memory_order_relaxed) || never) return;
      why = e;
      ended.store(true, std::memory_order_release);
      toRun.swap(hooks);
      stop.swap(stopTimer);
    }
    // Both run with mu released, because an action may drop its own scopeHook, which locks mu
    // again. Ids ascend, so actions run in registration order.
    if (stop) stop();
    for (auto& [id, action] : toRun) action();
  }
};

}  // namespace detail

using detail::scopeState;

scopeHook::scopeHook(scopeHook&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.state_.reset();
}

scopeHook& scopeHook::operator=(scopeHook&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

scopeHook::~scopeHook() { reset(); }

// Once end() has swapped the hooks out, the erase finds nothing and the action still runs.
void scopeHook::reset() {
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->hooks.erase(id_);
  }
  state_.reset();
}

scope scope::background() {
  // Immutable once made: it never ends and keeps no hooks.
  static const std::shared_ptr<scopeState> never = [] {
    auto s = std::make_shared<scopeState>();
    s->never = true;
    return s;
  }();
  return scope(never);
}

bool scope::done() const noexcept { return state_->ended.load(std::memory_order_acquire); }

error scope::err() const {
  if (!state_->ended.load(std::memory_order_acquire)) return {};
  return state_->why;  // never written again once `ended` is set
}

std::optional<timePoint> scope::deadline() const { return state_->deadline; }

scopeHook scope::onEnd(std::function<void()> action) const {
  if (state_->never) return {};
  {
    // Checking and registering under the mutex that end() takes leaves no gap: either end()
    // collects this action, or the flag is already set and it runs below, unlocked.
    std::lock_guard lock(state_->mu);
    if (!state_->ended.load(std::memory_order_relaxed)) {
      const auto id = state_->nextHook++;
      state_->hooks.emplace(id, std::move(action));
      return scopeHook(state_, id);
    }
  }
  action();
  return {};
}

std::function<void()> scope::canceller() const {
  return [weak = std::weak_ptr<scopeState>(state_)] {
    if (auto s = weak.lock()) s->end(errCanceled);
  };
}

ownedScope scope::child() const {
  auto c = std::make_shared<scopeState>();
  c->deadline = state_->deadline;
  c->parentLink = onEnd([weakChild = std::weak_ptr<scopeState>(c), weakParent = std::weak_ptr<scopeState>(state_)] {
    auto child = weakChild.lock();
    auto parent = weakParent.lock();
    if (child && parent) child->end(scope(parent).err());
  });
  return ownedScope(std::move(c));
}

ownedScope scope::withDeadline(timePoint at, const asio::any_io_executor& ex) const {
  ownedScope c = child();
  auto& s = *c.state_;
  // Keeps the earlier limit: with an inherited deadline at 5 s and `at` 8 s, it stays 5 s.
  if (!s.deadline || at < *s.deadline) s.deadline = at;
  if (at <= clock::now()) {
    s.end(errDeadlineExceeded);
    return c;
  }
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, at);
  // The handler owns the timer until the wait completes, but holds the scope weakly so that a
  // pending deadline does not prolong it.
  timer->async_wait([weak = std::weak_ptr<scopeState>(c.state_), timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) st->end(errDeadlineExceeded);
  });
  // The timer is only touched on its strand from here on.
  auto stop = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
  bool endedAlready = false;
  {
    std::lock_guard lock(s.mu);
    endedAlready = s.ended.load(std::memory_order_relaxed);
    if (!endedAlready) s.stopTimer = stop;
  }
  // The parent may have ended this scope before stopTimer was set; end() then had nothing to stop,
  // so the timer is cancelled here.
  if (endedAlready) stop();
  return c;
}

ownedScope& ownedScope::operator=(ownedScope&& other) noexcept {
  if (this != &other) {
    if (state_) state_->end(errCanceled);
    state_ = std::move(other.state_);
  }
  return *this;
}

ownedScope::~ownedScope() {
  if (state_) state_->end(errCanceled);
}

void ownedScope::cancel() const { state_->end(errCanceled); }

}  // namespace kst
