#include "http/dial.hpp"

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> interleaveFamilies(std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) return endpoints;
  const bool firstV6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, second;
  for (auto& e : endpoints) (e.address().is_v6() == firstV6 ? first : second).push_back(e);
  std::vector<tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

namespace {

// What the attempts share with the coordinating coroutine. Everything runs on
// one strand, so none of it needs a lock, and closing a socket there ends its
// attempt.
struct race {
  race(const tcp::socket::executor_type& ex, std::size_t n) : wake(ex), finished(n, false) {
    for (std::size_t i = 0; i < n; ++i) socks.push_back(std::make_unique<tcp::socket>(ex));
  }

  asio::steady_timer wake;  // cancelled to wake the coordinator early
  std::vector<std::unique_ptr<tcp::socket>> socks;
  std::vector<bool> finished;
  std::optional<std::size_t> winner;
  bool over = false;  // the coordinator has returned: no attempt starts
  boost::system::error_code lastError = asio::error::host_not_found;
  std::size_t failed = 0;
};

asio::awaitable<void> attempt(std::shared_ptr<race> r, std::size_t i, tcp::endpoint peer) {
  if (r->over) co_return;  // a connect would open the socket that was closed
  // Spawned detached, where an exception would be lost and the race would
  // wait for an attempt that never ends: one is a failed attempt.
  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await r->socks[i]->async_connect(peer, asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    ec = asio::error::fault;
  }
  r->finished[i] = true;
  if (r->over) co_return;
  if (ec) {
    r->lastError = ec;
    ++r->failed;
  } else if (!r->winner) {
    r->winner = i;
  }
  r->wake.cancel();
}

// Ends the attempts still in flight and closes their sockets; only the
// winner's, already moved out, survives.
void stopTheRest(race& r) {
  r.over = true;
  boost::system::error_code ignored;
  for (auto& s : r.socks) s->close(ignored);
}

// The race itself, with the coroutine's throw-if-cancelled turned off.
asio::awaitable<boost::system::error_code> runRace(tcp::socket& sock, std::vector<tcp::endpoint> endpoints,
                                                   duration delay) {
  auto r = std::make_shared<race>(sock.get_executor(), endpoints.size());
  std::size_t started = 0;
  timePoint nextStart = clock::now();
  for (;;) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      stopTheRest(*r);
      co_return asio::error::operation_aborted;
    }
    if (r->winner) {
      sock = std::move(*r->socks[*r->winner]);
      stopTheRest(*r);
      co_return boost::system::error_code{};
    }
    if (r->failed == endpoints.size()) {
      stopTheRest(*r);
      co_return r->lastError;
    }
    // The latest attempt ended without winning: the next need not wait.
    const bool latestFailed = started > 0 && r->finished[started - 1];
    if (started < endpoints.size() && (latestFailed || clock::now() >= nextStart)) {
      asio::co_spawn(r->wake.get_executor(), attempt(r, started, endpoints[started]), asio::detached);
      ++started;
      nextStart = clock::now() + delay;
      continue;
    }
    // Woken early by an attempt that ended, or by a cancellation.
    r->wake.expires_at(started < endpoints.size() ? nextStart : clock::now() + std::chrono::hours(24));
    co_await r->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<boost::system::error_code> connectFirst(tcp::socket& sock, std::vector<tcp::endpoint> endpoints,
                                                        duration delay) {
  endpoints = interleaveFamilies(std::move(endpoints));
  if (endpoints.empty()) co_return asio::error::host_not_found;
  // A cancellation must close the attempts' sockets, not leave them running
  // as an exception unwinds the race. The setting belongs to the whole
  // coroutine chain, whose callers count on a cancelled coroutine throwing as
  // it starts its next operation: it is put back before returning.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ec = co_await runRace(sock, std::move(endpoints), delay);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return ec;
}

}  // namespace kst
