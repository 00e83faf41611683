// Cancellation scopes.
//
// A scope is live until it ends, once, with an error that says why: errCanceled
// when it was cancelled (or released by its owner), errDeadlineExceeded when
// its deadline passed, or its parent's error when the parent ended first.
// Ending a scope ends every scope derived from it and runs the actions
// registered with onEnd. Handles are cheap to copy and safe to share between
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace kst {

namespace detail {
struct scopeState;
}

class ownedScope;

// Keeps an action registered with a scope; dropping it unregisters the action.
// An action that already started keeps running: actions own what they touch.
class scopeHook {
 public:
  scopeHook() = default;
  scopeHook(std::weak_ptr<detail::scopeState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  scopeHook(scopeHook&& other) noexcept;
  scopeHook& operator=(scopeHook&& other) noexcept;
  ~scopeHook();

 private:
  void reset();
  std::weak_ptr<detail::scopeState> state_;
  std::uint64_t id_ = 0;
};

class scope {
 public:
  // The scope that never ends.
  static scope background();

  bool done() const noexcept;
  // Why the scope ended; no error while it is live.
  error err() const;
  // The earliest deadline of this scope and its ancestors, if any.
  std::optional<timePoint> deadline() const;

  // Runs `action` once when the scope ends, on the thread that ends it, or at
  // once on this thread when it has already ended. Keep actions short: they
  // post work, they do not do it.
  [[nodiscard]] scopeHook onEnd(std::function<void()> action) const;

  // A function that cancels this scope. It holds the scope weakly, may be
  // called from any thread, and more than once.
  std::function<void()> canceller() const;

  // A cancellable scope derived from this one.
  [[nodiscard]] ownedScope child() const;
  // A derived scope that ends with errDeadlineExceeded at `at`; the timer runs
  // on `ex`.
  [[nodiscard]] ownedScope withDeadline(timePoint at, const boost::asio::any_io_executor& ex) const;

 protected:
  explicit scope(std::shared_ptr<detail::scopeState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::scopeState> state_;
};

// A derived scope and the right to cancel it. Going out of existence releases
// it: it ends with errCanceled if it has not ended before, which also stops its
// deadline timer.
class ownedScope : public scope {
 public:
  ownedScope(ownedScope&& other) noexcept = default;
  ownedScope& operator=(ownedScope&& other) noexcept;
  ownedScope(const ownedScope&) = delete;
  ownedScope& operator=(const ownedScope&) = delete;
  ~ownedScope();

  void cancel() const;

 private:
  friend class scope;
  explicit ownedScope(std::shared_ptr<detail::scopeState> s) : scope(std::move(s)) {}
};

}  // namespace kst
