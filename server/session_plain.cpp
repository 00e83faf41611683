// Plain-TCP connections.
#include "session_impl.hpp"

namespace kst::server {

void servePlain(boost::asio::ip::tcp::socket socket, connections::ticket ticket,
                const sessionSettings& settings, std::string peer, purpose why) {
  using session = detail::session<boost::asio::ip::tcp::socket>;
  session::start(std::make_shared<session>(std::move(socket), std::move(ticket), settings,
                                           std::move(peer), why));
}

}  // namespace kst::server
