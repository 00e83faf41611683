#include "service.hpp"

#include <future>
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

#include "certificate_expiry.hpp"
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

// Scrapers served at once, and from one client; past that, a silent one
// makes room or the newcomer is closed.
constexpr std::size_t scrapesAtOnce = 16;
constexpr std::size_t scrapesPerClient = 4;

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
  if (o.proxyProtocol) line += "; clients named by PROXY headers";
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

// Runs an accept loop; the future is ready once the loop has ended.
std::future<void> spawnLoop(const asio::any_io_executor& ex, asio::awaitable<void> loop) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  asio::co_spawn(ex, std::move(loop), [ended](std::exception_ptr e) {
    ended->set_value();
    rethrow(e);
  });
  return future;
}

}  // namespace

// Members are declared in the order that makes destruction safe: the I/O
// context goes before what the connections it may still hold refer to.
struct service::state {
  state(const options& o, std::FILE* logTo)
      : opts(o),
        log(logTo, o.accessLog, logTo && writesToJournal(fileno(logTo))),
        open(o.maxConnections, o.maxPerAddress, o.idleGrace),
        refused(refusalSlots(o.maxConnections), refusalsPerAddress),
        scrapes(scrapesAtOnce, scrapesPerClient),
        proxyWaiting(o.maxConnections),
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
      if (ec || !summarizing) co_return;
      log.summary();
    }
  }

  const options opts;
  serviceLog log;
  serviceMetrics metrics;
  scrapeHooks scraping;
  connections open;
  connections refused;
  connections scrapes;
  // Connections whose PROXY header is on its way.
  connections proxyWaiting;
  std::optional<proxyIntake> proxy;
  std::optional<tlsContexts> tls;
  std::vector<char> payload;
  sessionSettings settings;
  ioContexts contexts;
  tcp::acceptor acceptor;
  tcp::acceptor metricsAcceptor;
  asio::steady_timer summaries;
  // Cleared at stop, on the summaries' own thread: a wait that had already
  // ended when the cancel came would otherwise start another and keep the
  // I/O thread, and stop(), waiting for it.
  bool summarizing = true;
  std::vector<workGuard> busy;
  std::vector<std::thread> threads;
  std::vector<std::future<void>> acceptLoops;
  unsigned short port = 0;
  std::string url;
  std::string metricsUrl;
  bool listening = true;
  bool draining = false;
  bool stopped = false;

  // A connection the loops accepted has its first work queued on its
  // context once they end; before that, a context with nothing else to do
  // could finish first and strand it, registered, until destruction.
  void closeListeners() {
    if (!listening) return;
    listening = false;
    // An acceptor belongs to its context: close it there.
    for (auto* a : {&acceptor, &metricsAcceptor}) {
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    }
    for (auto& loop : acceptLoops) loop.wait();
  }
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
    s->scraping.text = [st = s.get()] {
      serviceMetrics::scrapeFacts facts{st->open.open(), std::nullopt};
      if (st->tls) facts.certificateNotAfter = certificateExpiry(st->tls->current()->native_handle());
      return st->metrics.text(facts);
    };
    s->scraping.answered = [&metrics = s->metrics](std::chrono::nanoseconds d) { metrics.scraped(d); };
  }

  s->payload.assign(payloadSize, 0);
  s->settings = sessionSettings{s->payload,        opts.basePath,   opts.maxDownload,
                                opts.maxUpload,    opts.idleTimeout, opts.requestTimeout,
                                opts.minRate,      opts.rateWindow,  opts.retryAfter,
                                &s->log,           nullptr,          s->opts.trustedProxies};
  // Nothing is counted that nobody can read.
  if (opts.metrics()) s->settings.metrics = &s->metrics;
  s->settings.page = opts.page;
  if (opts.proxyProtocol) s->proxy.emplace(proxyIntake{s->opts.trustedProxies, s->proxyWaiting});
  s->acceptLoops.push_back(spawnLoop(
      s->acceptor.get_executor(),
      acceptConnections(s->contexts, s->acceptor, connectionPools{s->open, s->refused}, s->settings,
                        s->tls ? &*s->tls : nullptr, s->proxy ? &*s->proxy : nullptr)));
  if (opts.metrics()) {
    s->acceptLoops.push_back(spawnLoop(
        s->metricsAcceptor.get_executor(),
        acceptScrapes(*s->contexts.front(), s->metricsAcceptor, s->scrapes, s->scraping)));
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
  state_->closeListeners();
  asio::post(state_->summaries.get_executor(), [s = state_.get()] {
    s->summarizing = false;
    s->summaries.cancel();
  });
  if (state_->draining) {
    if (const auto left = state_->open.open(); left > 0) {
      state_->log.line("closing " + std::to_string(left) + " connection" + (left == 1 ? "" : "s") +
                       " still open");
    }
  }
  state_->open.stopAll();
  state_->refused.stopAll();
  state_->scrapes.stopAll();
  state_->proxyWaiting.stopAll();
  for (auto& guard : state_->busy) guard.reset();
  // With nothing accepting and every connection closing, run() returns.
  for (auto& thread : state_->threads) thread.join();
  state_->log.summary();
  state_->log.line("stopped");
}

void service::drain(std::chrono::milliseconds within) {
  if (!state_ || state_->stopped || state_->draining) return;
  state_->draining = true;
  state_->closeListeners();
  const auto open = state_->open.open();
  state_->log.line("stopped accepting; " + std::to_string(open) + " connection" +
                   (open == 1 ? "" : "s") + " open may finish within " +
                   std::to_string(within.count() / 1000) + " s");
}

startError service::reloadTls() {
  if (!state_ || !state_->tls) return {"the service serves no TLS"};
  auto setup = makeTlsContext(state_->opts.tlsCert, state_->opts.tlsKey);
  if (!setup.context) {
    state_->log.line("keeping the TLS certificate in use: " + setup.error, severity::warning);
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
