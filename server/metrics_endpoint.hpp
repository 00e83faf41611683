// The --metrics listener: `GET /metrics` answers the service's counters in
// the Prometheus text format. Each connection gets one answer and closes: a
// scraper asks every few seconds, so nothing is gained by keeping it open.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connections.hpp"

namespace kst::server {

// What a scrape answers, built when it is asked, and where each answer's
// time goes: from its request in hand to its last byte written.
struct scrapeHooks {
  std::function<std::string()> text;
  std::function<void(std::chrono::nanoseconds)> answered;
};

// Accepts until the acceptor is closed (on its own executor), serving each
// connection `pool` admits on a strand of its own; the rest are closed at
// once. Everything referred to must outlive the loop.
boost::asio::awaitable<void> acceptScrapes(boost::asio::io_context& context,
                                           boost::asio::ip::tcp::acceptor& acceptor,
                                           connections& pool, const scrapeHooks& hooks);

}  // namespace kst::server
