// Plain-TCP connections.
#include <unistd.h>

#include <boost/asio/strand.hpp>

#include "session_impl.hpp"

namespace kst::server {

namespace {

// Starts a session over unencrypted TCP. A socket with a type-erased executor is first rebuilt as
// a plainSocket on the same io_context, taking over its descriptor, and then goes the way of every
// plainSocket.
boost::asio::io_context* contextOf(const boost::asio::any_io_executor& ex) {
  using own = boost::asio::io_context::executor_type;
  if (const auto* e = ex.target<own>()) return &e->context();
  if (const auto* s = ex.target<boost::asio::strand<own>>()) return &s->get_inner_executor().context();
  return nullptr;
}

}  // namespace

void servePlain(plainSocket socket, connections::ticket ticket, const sessionSettings& settings,
                std::string peer, purpose why) {
  using session = detail::session<plainSocket>;
  session::start(std::make_shared<session>(std::move(socket), std::move(ticket), settings,
                                           std::move(peer), why));
}

void servePlain(boost::asio::ip::tcp::socket socket, connections::ticket ticket,
                const sessionSettings& settings, std::string peer, purpose why) {
  namespace asio = boost::asio;
  auto* context = contextOf(socket.get_executor());
  boost::system::error_code ec;
  // Read before the release: assign needs the protocol (IPv4 or IPv6), and a released socket can
  // no longer tell its endpoint.
  const auto endpoint = socket.local_endpoint(ec);
  if (!context || ec) return;  // the socket closes as it goes
  const int fd = socket.release(ec);
  if (ec) return;
  plainSocket own(*context);
  own.assign(endpoint.protocol(), fd, ec);
  // Since the release no socket object owns fd, so after a failed assign it would leak unless
  // closed here.
  if (ec) {
    ::close(fd);
    return;
  }
  servePlain(std::move(own), std::move(ticket), settings, std::move(peer), why);
}

}  // namespace kst::server
