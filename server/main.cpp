// kestrix-speedtest-server: the self-hostable speed-test service.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "descriptors.hpp"
#include "options.hpp"
#include "service.hpp"
#include "service_log.hpp"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The next of the `awaited` signals, or 0 when none came within `bound`.
int awaitSignal(const sigset_t& awaited, steady::duration bound) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
  const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const int signal = sigtimedwait(&awaited, nullptr, &wait);
  return signal > 0 ? signal : 0;
}

// Serves until a stop signal; SIGHUP renews the certificate meanwhile (the
// service logs how it went). The first stop signal closes the listener and
// lets the connections open finish within the drain time; it ends when the
// last one has, when the time is up, or at a second stop signal.
void serveUntilStopped(kst::server::service& service, const kst::server::options& opts,
                       const sigset_t& awaited) {
  std::optional<steady::time_point> drainEnd;
  for (;;) {
    int signal = 0;
    if (!drainEnd) {
      sigwait(&awaited, &signal);
    } else {
      const auto now = steady::now();
      if (service.openConnections() == 0 || now >= *drainEnd) return;
      // Looks again now and then for the last connection's end.
      signal = awaitSignal(awaited, std::min<steady::duration>(*drainEnd - now, 50ms));
      if (signal == 0) continue;
    }
    if (signal == SIGHUP) {
      if (opts.tls()) {
        service.reloadTls();
      } else {
        kst::server::operatorLine(stderr, kst::server::severity::notice,
                                  "SIGHUP: nothing to reload without TLS");
      }
      continue;
    }
    if (drainEnd || opts.drainTimeout.count() == 0) return;
    service.drain(opts.drainTimeout);
    drainEnd = steady::now() + opts.drainTimeout;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = kst::server::parseOptions(args);
  if (parsed.help) {
    std::fputs(kst::server::usage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::fputs("kestrix-speedtest-server " KST_VERSION "\n", stdout);
    return 0;
  }
  using kst::server::operatorLine;
  using kst::server::severity;
  if (!parsed.error.empty()) {
    operatorLine(stderr, severity::error, parsed.error);
    std::fputs("Try 'kestrix-speedtest-server --help'.\n", stderr);
    return 2;
  }
  // A log reader that has gone (a closed pipe, a stopped journal) must not
  // end the service: its writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);

  // The stop signals and SIGHUP are taken by sigwait below, so every thread,
  // the I/O threads started next included, must block them. A shell that
  // starts us in the background ignores SIGINT, and an ignored signal is
  // never delivered: restore the default first.
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&awaited, sig);
    std::signal(sig, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &awaited, nullptr);

  auto opts = parsed.opts;
  const auto fit = kst::server::raiseDescriptorLimit(opts.maxConnections);
  if (!fit.error.empty()) {
    operatorLine(stderr, severity::error, fit.error);
    return 1;
  }
  if (!fit.warning.empty()) operatorLine(stderr, severity::warning, fit.warning);
  opts.maxConnections = fit.maxConnections;

  kst::server::service service;
  if (const auto failure = service.start(opts)) {
    operatorLine(stderr, severity::error, failure.message);
    return 1;
  }
  std::printf("listening on %s\n", service.url().c_str());
  std::fflush(stdout);

  serveUntilStopped(service, opts, awaited);
  service.stop();
  return 0;
}
