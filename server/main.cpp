// kestrix-speedtest-server: the self-hostable speed-test service.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <pthread.h>

#include "descriptors.hpp"
#include "options.hpp"
#include "service.hpp"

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
  if (!parsed.error.empty()) {
    std::fprintf(stderr,
                 "kestrix-speedtest-server: %s\nTry 'kestrix-speedtest-server --help'.\n",
                 parsed.error.c_str());
    return 2;
  }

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
    std::fprintf(stderr, "kestrix-speedtest-server: %s\n", fit.error.c_str());
    return 1;
  }
  if (!fit.warning.empty()) std::fprintf(stderr, "kestrix-speedtest-server: %s\n", fit.warning.c_str());
  opts.maxConnections = fit.maxConnections;

  kst::server::service service;
  if (const auto failure = service.start(opts)) {
    std::fprintf(stderr, "kestrix-speedtest-server: %s\n", failure.message.c_str());
    return 1;
  }
  std::printf("listening on %s\n", service.url().c_str());
  std::fflush(stdout);

  // SIGHUP renews the certificate (the service logs how it went); anything
  // else awaited stops the service.
  for (;;) {
    int signal = 0;
    sigwait(&awaited, &signal);
    if (signal != SIGHUP) break;
    if (opts.tls()) {
      service.reloadTls();
    } else {
      std::fputs("kestrix-speedtest-server: SIGHUP: nothing to reload without TLS\n", stderr);
    }
  }
  service.stop();
  return 0;
}
