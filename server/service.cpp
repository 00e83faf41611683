#include "service.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connections.hpp"
#include "descriptors.hpp"
#include "listener.hpp"
#include "metrics_endpoint.hpp"
#include "service_log.hpp"
#include "service_metrics.hpp"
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

// Scrapers served at once; more are closed.
constexpr std::size_t scrapesAtOnce = 8;

std::string urlOf(bool tls, const asio::ip::address& address, unsigned short port) {
  const std::string host =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

// The start line: where, how, and within which limits.
std::string startLine(const std::string& url, const options& o, const std::string& metricsUrl) {
  std::string line = "serving " + url + " (TLS " + (o.tls() ? "on" : "off") + ")";
  if (!o.basePath.empty()) line += " under " + o.basePath;
  line += "; " + std::to_string(o.threads) + " thread" + (o.threads == 1 ? "" : "s");
  line += ", at most " + std::to_string(o.maxConnections) + " connections (" +
          std::to_string(o.maxPerAddress) + " per address)";
  line += ", downloads up to " + std::to_string(o.maxDownload) + " bytes, uploads up to " +
          std::to_string(o.maxUpload) + " bytes";
  line += ", idle timeout " + std::to_string(o.idleTimeout.count() / 1000) + " s";
  line += ", minimum rate " + std::to_string(o.minRate) + " bytes/s";
  line += "; access log " + std::string(o.accessLog ? "on" : "off");
  line += "; metrics " + (metricsUrl.empty() ? std::string("off") : "on " + metricsUrl);
  return line;
}

// Opens, binds and listens on `endpoint`.
boost::system::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One I/O context per thread: a connection lives on one of them, so its
// handlers need no strand and contend for no lock with other threads'.
ioContexts makeContexts(unsigned threads) {
  ioContexts contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return contexts;
}

using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;

}  // namespace

// Members are declared in the order that makes destruction safe: the I/O
// context goes before what the connections it may still hold refer to.
struct service::state {
  state(const options& o, std::FILE* logTo)
      : opts(o),
        log(logTo, o.accessLog),
        open(o.maxConnections, o.maxPerAddress),
        refused(refusalSlots(o.maxConnections), refusalsPerAddress),
        scrapes(scrapesAtOnce),
        contexts(makeContexts(o.threads)),
        acceptor(contexts.front()->get_executor()),
        metricsAcceptor(contexts.front()->get_executor()),
        summaries(contexts.front()->get_executor()) {
    // Until stop, a context with no connection yet keeps running, waiting
    // for its share.
    for (auto& c : contexts) busy.emplace_back(c->get_executor());
  }

  // Every window, the counts the log held back.
  asio::awaitable<void> summarize() {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      summaries.expires_after(serviceLog::window);
      auto [ec] = co_await summaries.async_wait(token);
      if (ec) co_return;
      log.summary();
    }
  }

  const options opts;
  serviceLog log;
  serviceMetrics metrics;
  metricsText scrapeText;
  connections open;
  connections refused;
  connections scrapes;
  std::optional<tlsContexts> tls;
  std::vector<char> payload;
  sessionSettings settings;
  ioContexts contexts;
  tcp::acceptor acceptor;
  tcp::acceptor metricsAcceptor;
  asio::steady_timer summaries;
  std::vector<workGuard> busy;
  std::vector<std::thread> threads;
  unsigned short port = 0;
  std::string url;
  std::string metricsUrl;
  bool stopped = false;
};

service::service(std::FILE* log) : log_(log) {}

service::~service() { stop(); }

startError service::start(const options& opts) {
  if (state_) return {"the service was started already"};
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(opts.listen, ec);
  if (ec) return {"cannot listen on \"" + opts.listen + "\": not an IP address"};
  if (opts.threads == 0) return {"the service needs at least one thread"};

  asio::ip::address metricsAddress;
  if (opts.metrics()) {
    metricsAddress = asio::ip::make_address(opts.metricsListen, ec);
    if (ec) return {"cannot serve metrics on \"" + opts.metricsListen + "\": not an IP address"};
  }

  auto s = std::make_unique<state>(opts, log_);
  if (opts.tls()) {
    auto setup = makeTlsContext(opts.tlsCert, opts.tlsKey);
    if (!setup.context) return {setup.error};
    s->tls.emplace(std::move(*setup.context));
  }

  const auto where = [&] { return urlOf(opts.tls(), address, opts.port); };
  ec = listenOn(s->acceptor, tcp::endpoint(address, opts.port));
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return {"cannot listen on " + where() + ": " + ec.message()};
  s->url = urlOf(opts.tls(), address, s->port);

  if (opts.metrics()) {
    ec = listenOn(s->metricsAcceptor, tcp::endpoint(metricsAddress, opts.metricsPort));
    unsigned short metricsPort = 0;
    if (!ec) metricsPort = s->metricsAcceptor.local_endpoint(ec).port();
    if (ec) {
      return {"cannot serve metrics on " + urlOf(false, metricsAddress, opts.metricsPort) + ": " +
              ec.message()};
    }
    s->metricsUrl = urlOf(false, metricsAddress, metricsPort) + "/metrics";
    s->scrapeText = [&metrics = s->metrics, &open = s->open] { return metrics.text(open.open()); };
  }

  s->payload.assign(payloadSize, 0);
  s->settings = sessionSettings{s->payload,        opts.basePath,   opts.maxDownload,
                                opts.maxUpload,    opts.idleTimeout, opts.requestTimeout,
                                opts.minRate,      opts.rateWindow,  opts.retryAfter,
                                &s->log,           nullptr};
  // Nothing is counted that nobody can read.
  if (opts.metrics()) s->settings.metrics = &s->metrics;
  asio::co_spawn(s->acceptor.get_executor(),
                 acceptConnections(s->contexts, s->acceptor, connectionPools{s->open, s->refused},
                                   s->settings, s->tls ? &*s->tls : nullptr),
                 rethrow);
  if (opts.metrics()) {
    asio::co_spawn(s->metricsAcceptor.get_executor(),
                   acceptScrapes(*s->contexts.front(), s->metricsAcceptor, s->scrapes, s->scrapeText),
                   rethrow);
  }
  asio::co_spawn(s->summaries.get_executor(), s->summarize(), rethrow);
  s->log.line(startLine(s->url, opts, s->metricsUrl));
  for (auto& context : s->contexts) {
    s->threads.emplace_back([context = context.get()] { context->run(); });
  }
  state_ = std::move(s);
  return {};
}

void service::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  // The acceptor belongs to its strand: close it there.
  for (auto* acceptor : {&state_->acceptor, &state_->metricsAcceptor}) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  asio::post(state_->summaries.get_executor(), [&timer = state_->summaries] { timer.cancel(); });
  state_->open.stopAll();
  state_->refused.stopAll();
  state_->scrapes.stopAll();
  for (auto& guard : state_->busy) guard.reset();
  // With nothing accepting and every connection closing, run() returns.
  for (auto& thread : state_->threads) thread.join();
  state_->log.summary();
  state_->log.line("stopped");
}

startError service::reloadTls() {
  if (!state_ || !state_->tls) return {"the service serves no TLS"};
  auto setup = makeTlsContext(state_->opts.tlsCert, state_->opts.tlsKey);
  if (!setup.context) {
    state_->log.line("keeping the TLS certificate in use: " + setup.error);
    return {setup.error};
  }
  state_->tls->replace(std::move(*setup.context));
  state_->log.line("reloaded the TLS certificate " + state_->opts.tlsCert + " and key " +
                   state_->opts.tlsKey);
  return {};
}

unsigned short service::port() const { return state_ ? state_->port : 0; }

std::string service::url() const { return state_ ? state_->url : std::string(); }

std::string service::metricsUrl() const { return state_ ? state_->metricsUrl : std::string(); }

std::size_t service::openConnections() const { return state_ ? state_->open.open() : 0; }

}  // namespace kst::server
