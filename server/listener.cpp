#include "listener.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kst::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds reportEvery{10};

void serve(plainSocket socket, const tlsContexts* tls, connections::ticket ticket,
           const sessionSettings& settings, std::string peer, purpose why) {
  if (tls) {
    serveTls(std::move(socket), tls->current(), std::move(ticket), settings, std::move(peer), why);
  } else {
    servePlain(std::move(socket), std::move(ticket), settings, std::move(peer), why);
  }
}

std::string whoIs(const tcp::endpoint& client) {
  return peerText(client.address().to_string(), client.address().is_v6(), client.port());
}

// Serves `socket` as a connection of `client`, counted by its address, or
// refuses it when there is no room.
void admitAndServe(plainSocket socket, const tcp::endpoint& client, connectionPools pools,
                   const sessionSettings& settings, const tlsContexts* tls) {
  const std::string key = addressKey(client.address());
  boost::system::error_code ignored;
  // Headers and short answers must not wait for Nagle's algorithm.
  socket.set_option(tcp::no_delay(true), ignored);
  std::string who = whoIs(client);
  auto admitted = pools.served.admit(key, who);
  if (admitted) {
    if (const auto& e = admitted.evicted) {
      if (settings.metrics) settings.metrics->evicted(e->reason);
      if (settings.log) settings.log->evictedConnection(e->reason, e->peer, e->waited, who);
    }
    if (settings.metrics) settings.metrics->accepted();
    serve(std::move(socket), tls, std::move(*admitted.ticket), settings, std::move(who), purpose::serve);
    return;
  }
  // Beyond the few told that there is no room, the socket just closes; a
  // newer refusal takes the place of an older one that is still silent.
  auto refusal = pools.refused.admit(key);
  if (settings.metrics) settings.metrics->refused(refusal.ticket.has_value(), admitted.refused);
  if (settings.log) {
    settings.log->refusedConnection(who, pools.served.open(), pools.served.openFrom(key),
                                    refusal.ticket.has_value());
  }
  if (refusal) {
    serve(std::move(socket), tls, std::move(*refusal.ticket), settings, std::move(who), purpose::refuse);
  }
}

// Takes the PROXY header of a connection from a trusted balancer, then
// serves it as the client's the header names. Until then the socket can be
// closed by the service stopping.
asio::awaitable<void> intake(plainSocket socket, tcp::endpoint peer, connections::ticket waiting,
                             connectionPools pools, const sessionSettings& settings,
                             const tlsContexts* tls) {
  auto held = std::make_shared<plainSocket>(std::move(socket));
  waiting.onStop([weak = std::weak_ptr<plainSocket>(held), ex = held->get_executor()] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto s = weak.lock()) s->close(ignored);
    });
  });
  std::string why;
  const auto client = co_await takeProxyHeader(*held, peer, settings.requestTimeout, why);
  if (!client) {
    if (settings.log) settings.log->malformedRequest(whoIs(peer), why);
    if (settings.metrics) settings.metrics->refused(refusalReason::proxyHeader);
    co_return;
  }
  admitAndServe(std::move(*held), *client, pools, settings, tls);
}

}  // namespace

asio::awaitable<void> acceptConnections(const ioContexts& contexts, tcp::acceptor& acceptor,
                                        connectionPools pools, const sessionSettings& settings,
                                        const tlsContexts* tls, const proxyIntake* proxy) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t failures = 0;
  auto lastReport = std::chrono::steady_clock::now() - reportEvery;
  std::size_t next = 0;
  while (acceptor.is_open()) {
    auto& context = *contexts[next];
    next = (next + 1) % contexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(context, token);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or memory, most likely: say so, now and then, and
      // give connections a moment to end rather than spin.
      ++failures;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport >= reportEvery) {
        const std::string text = "cannot accept connections: " + ec.message() + " (" +
                                 std::to_string(failures) + " time" + (failures == 1 ? "" : "s") + ")";
        if (settings.log) {
          settings.log->line(text, severity::warning);
        } else {
          operatorLine(stderr, severity::warning, text);
        }
        failures = 0;
        lastReport = now;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(token);
      continue;
    }
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already
    if (!proxy) {
      admitAndServe(std::move(socket), peer, pools, settings, tls);
      continue;
    }
    if (!anyContains(proxy->trusted, peer.address())) {
      if (settings.log) settings.log->malformedRequest(whoIs(peer), "a connection from outside --trusted-proxy, closed");
      if (settings.metrics) settings.metrics->refused(refusalReason::untrustedSource);
      continue;
    }
    // Beyond the connections that may wait for their header, the socket
    // just closes.
    auto waiting = proxy->waiting.admit();
    if (!waiting) {
      if (settings.metrics) settings.metrics->refused(waiting.refused);
      continue;
    }
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, intake(std::move(socket), peer, std::move(*waiting.ticket), pools, settings, tls),
                   asio::detached);
  }
}

}  // namespace kst::server
