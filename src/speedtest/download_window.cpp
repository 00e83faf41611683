#include "speedtest/download_window.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kst {

struct downloadWindow::state {
  mutable std::mutex mu;
  std::optional<timePoint> end;  // unset until the window opens; then fixed
  // A copy of `end` once it is set, read without the lock: every worker asks
  // for the closing time at each read of a body, and once fixed it never
  // changes. Zero while unset (the clock's epoch is never a closing time).
  std::atomic<duration::rep> endSeen{0};
  std::vector<std::function<void()>> cuts;
  timerHandle timer;
  bool stopped = false;  // no timer is armed from then on

  void cutAll() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mu);
      taken = cuts;
    }
    for (const auto& cancel : taken) cancel();
  }
};

downloadWindow::downloadWindow(const boost::asio::any_io_executor& ex, duration length)
    : ex_(ex), length_(length), state_(std::make_shared<state>()) {}

downloadWindow::~downloadWindow() {
  // The action holds only the state, so it never runs this destructor itself.
  stop();
}

void downloadWindow::stop() {
  timerHandle timer;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    timer = state_->timer;
  }
  // Waits for an action already cutting.
  timer.stop();
}

void downloadWindow::registerCut(std::function<void()> cancel) {
  std::lock_guard lock(state_->mu);
  state_->cuts.push_back(std::move(cancel));
}

timePoint downloadWindow::closesAt(timePoint now) {
  if (const auto seen = state_->endSeen.load(std::memory_order_acquire); seen != 0) return timePoint(duration(seen));
  std::lock_guard lock(state_->mu);
  if (!state_->end) {
    state_->end = now + length_;
    state_->endSeen.store(state_->end->time_since_epoch().count(), std::memory_order_release);
    if (state_->stopped) return *state_->end;
    // The caller read `now` just before this call, so a timer of `length`
    // from here fires no earlier than the closing time.
    state_->timer = afterFunc(ex_, length_, [weak = std::weak_ptr<state>(state_)] {
      if (const auto s = weak.lock()) s->cutAll();
    });
  }
  return *state_->end;
}

bool downloadWindow::open() const { return openAt(clock::now()); }

bool downloadWindow::openAt(timePoint now) const {
  std::lock_guard lock(state_->mu);
  return !state_->end || now < *state_->end;
}

void downloadWindow::cutAll() { state_->cutAll(); }

}  // namespace kst
