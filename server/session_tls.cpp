// TLS connections.
#include "session_impl.hpp"

namespace kst::server {

// Wraps the socket in a TLS stream and starts a session that also takes the shared context.
void serveTls(plainSocket socket, std::shared_ptr<boost::asio::ssl::context> context,
              connections::ticket ticket, const sessionSettings& settings, std::string peer,
              purpose why) {
  using stream = boost::asio::ssl::stream<plainSocket>;
  using session = detail::session<stream>;
  // Bound before the call below, whose arguments have no fixed evaluation order: `context` might
  // already be moved from.
  auto& ctx = *context;
  session::start(std::make_shared<session>(stream(std::move(socket), ctx), std::move(ticket),
                                           settings, std::move(peer), why, std::move(context)));
}

}  // namespace kst::server
