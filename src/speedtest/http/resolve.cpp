/*
 * Turns a host and a port into TCP endpoints. A literal address with a numeric port is answered at
 * once, without a lookup; anything else goes to Asio's resolver, whose entries are copied out in
 * the order it gave them. The error code travels beside the list.
 */
#include "speedtest/http/resolve.hpp"

#include <charconv>
#include <memory>

#include "speedtest/http/abandonable.hpp"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::pair<boost::system::error_code, std::vector<tcp::endpoint>>> resolve(asio::any_io_executor ex,
                                                                                         std::string host,
                                                                                         std::string port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  unsigned short portNumber = 0;
  // from_chars stops at the first character that is no digit, so the end check matters: "443"
  // passes, while "443x", a service name or "70000", which overflows the port type, goes to the
  // resolver instead.
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!ec && pec == std::errc() && end == port.data() + port.size()) {
    endpoints.emplace_back(address, portNumber);
    co_return std::pair{ec, std::move(endpoints)};
  }
  // The resolver cannot abandon a lookup in flight: it is cancelled after the
  // wait ends and finishes on its own, kept alive by its handler.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto [rec, results] = co_await awaitAbandonable<tcp::resolver::results_type>(ex, [&](auto done) {
    resolver->async_resolve(host, port, [resolver, done](boost::system::error_code e, tcp::resolver::results_type r) {
      done(e, std::move(r));
    });
  });
  if (rec == asio::error::operation_aborted) resolver->cancel();
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::pair{rec, std::move(endpoints)};
}

}  // namespace kst
