// TLS connections.
#include "session_impl.hpp"

namespace kst::server {

void serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
              connections::ticket ticket, const sessionSettings& settings, purpose why) {
  using stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using session = detail::session<stream>;
  session::start(std::make_shared<session>(stream(std::move(socket), context),
                                           std::move(ticket), settings, why));
}

}  // namespace kst::server
