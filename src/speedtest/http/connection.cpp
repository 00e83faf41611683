#include "speedtest/http/connection.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "speedtest/http/dial.hpp"
#include "speedtest/http/resolve.hpp"
#include "speedtest/http/client_errors.hpp"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

connection::connection(const executor_type& ex) : sock_(ex) {}

connection::~connection() { close(); }

asio::awaitable<error> connection::dial(std::string host, std::string port, const dialHook& hook, std::string what,
                                        lookupFunc lookup) {
  what += " " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto [rec, endpoints] = co_await resolve(sock_.get_executor(), host, port, std::move(lookup));
  if (rec) co_return errDial(what, rec);
  // Only the winning attempt's socket becomes this connection's, so the hook
  // below sees exactly one socket per dial.
  const auto ec = co_await connectFirst(sock_, std::move(endpoints));
  if (ec) {
    close();
    co_return errDial(what, ec);
  }
  // Requests and small uploads go out at once rather than waiting on Nagle.
  boost::system::error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  if (hook) tracked_ = hook(sock_.native_handle());
  co_return error{};
}

void connection::close() noexcept {
  if (!sock_.is_open()) return;
  if (auto t = std::move(tracked_)) t->closing();
  boost::system::error_code ignored;
  sock_.close(ignored);
}

bool connection::quiet() noexcept {
  if (!sock_.is_open()) return false;
  // OpenSSL reads ahead: what either session holds counts as sent by the
  // peer.
  if (tls_ && tls_->hasPending()) return false;
  if (proxyTls_ && proxyTls_->hasPending()) return false;
  // Readable means data nobody asked for, or the peer's close: either way
  // the next request must not go out on this connection.
  pollfd p{sock_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace kst
