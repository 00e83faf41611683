#include "listener.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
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

}  // namespace

std::string addressKey(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = v6.to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

asio::awaitable<void> acceptConnections(const ioContexts& contexts, tcp::acceptor& acceptor,
                                        connectionPools pools, const sessionSettings& settings,
                                        const tlsContexts* tls) {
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
        std::fprintf(stderr, "kestrix-speedtest-server: cannot accept connections: %s (%zu time%s)\n",
                     ec.message().c_str(), failures, failures == 1 ? "" : "s");
        std::fflush(stderr);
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
    const std::string key = addressKey(peer.address());
    boost::system::error_code ignored;
    // Headers and short answers must not wait for Nagle's algorithm.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto address = peer.address();
    std::string who = peerText(address.to_string(), address.is_v6(), peer.port());
    if (auto ticket = pools.served.admit(key)) {
      if (settings.metrics) settings.metrics->accepted();
      serve(std::move(socket), tls, std::move(*ticket), settings, std::move(who), purpose::serve);
      continue;
    }
    // Beyond the few told that there is no room, the socket just closes.
    auto refusal = pools.refused.admit(key);
    if (settings.metrics) settings.metrics->refused(refusal.has_value());
    if (settings.log) {
      settings.log->refusedConnection(who, pools.served.open(), pools.served.openFrom(key),
                                      refusal.has_value());
    }
    if (refusal) serve(std::move(socket), tls, std::move(*refusal), settings, std::move(who), purpose::refuse);
  }
}

}  // namespace kst::server
