#include "service.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "connections.hpp"
#include "descriptors.hpp"
#include "listener.hpp"
#include "session.hpp"
#include "tls.hpp"

namespace kst::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Download bodies are slices of this; large enough that a write call moves a
// lot, small enough to stay cache-friendly.
constexpr std::size_t payloadSize = std::size_t{1} << 20;

// One address cannot take every 503 slot for itself.
constexpr std::size_t refusalsPerAddress = 4;

std::string urlOf(bool tls, const asio::ip::address& address, unsigned short port) {
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

}  // namespace

// Members are declared in the order that makes destruction safe: the I/O
// context goes before what the connections it may still hold refer to.
struct service::state {
  explicit state(const options& o)
      : open(o.maxConnections, o.maxPerAddress),
        refused(refusalSlots(o.maxConnections), refusalsPerAddress),
        context(static_cast<int>(o.threads)),
        acceptor(asio::make_strand(context)) {}

  connections open;
  connections refused;
  std::optional<asio::ssl::context> tls;
  std::vector<char> payload;
  sessionSettings settings;
  asio::io_context context;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  unsigned short port = 0;
  std::string url;
  bool stopped = false;
};

service::service() = default;

service::~service() { stop(); }

startError service::start(const options& opts) {
  if (state_) return {"the service was started already"};
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(opts.listen, ec);
  if (ec) return {"cannot listen on \"" + opts.listen + "\": not an IP address"};
  if (opts.threads == 0) return {"the service needs at least one thread"};

  auto s = std::make_unique<state>(opts);
  if (opts.tls()) {
    auto setup = makeTlsContext(opts.tlsCert, opts.tlsKey);
    if (!setup.context) return {setup.error};
    s->tls.emplace(std::move(*setup.context));
  }

  const tcp::endpoint endpoint(address, opts.port);
  const auto where = [&] { return urlOf(opts.tls(), address, opts.port); };
  s->acceptor.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(endpoint, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return {"cannot listen on " + where() + ": " + ec.message()};
  s->url = urlOf(opts.tls(), address, s->port);

  s->payload.assign(payloadSize, 0);
  s->settings = sessionSettings{s->payload,        opts.basePath,   opts.maxDownload,
                                opts.maxUpload,    opts.idleTimeout, opts.requestTimeout,
                                opts.minRate,      opts.rateWindow,  opts.retryAfter};
  asio::co_spawn(s->acceptor.get_executor(),
                 acceptConnections(s->context, s->acceptor, connectionPools{s->open, s->refused},
                                   s->settings,
                                   s->tls ? &*s->tls : nullptr),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  for (unsigned i = 0; i < opts.threads; ++i) {
    s->threads.emplace_back([context = &s->context] { context->run(); });
  }
  state_ = std::move(s);
  return {};
}

void service::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  // The acceptor belongs to its strand: close it there.
  asio::post(state_->acceptor.get_executor(), [&acceptor = state_->acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  state_->open.stopAll();
  state_->refused.stopAll();
  // With nothing accepting and every connection closing, run() returns.
  for (auto& thread : state_->threads) thread.join();
}

unsigned short service::port() const { return state_ ? state_->port : 0; }

std::string service::url() const { return state_ ? state_->url : std::string(); }

std::size_t service::openConnections() const { return state_ ? state_->open.open() : 0; }

}  // namespace kst::server
