#include "options.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "decimal.hpp"

namespace kst::server {
namespace {

constexpr std::string_view knownOptions[] = {
    "--listen",  "--port",         "--tls-cert",   "--tls-key",      "--base-path",
    "--threads", "--max-download", "--max-upload", "--idle-timeout", "--max-connections",
    "--max-per-address", "--request-timeout", "--min-rate", "--retry-after", "--metrics"};

// Options that take no value.
constexpr std::string_view knownFlags[] = {"--access-log"};

bool isAddressLiteral(const std::string& text) {
  unsigned char storage[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), storage) == 1 ||
         inet_pton(AF_INET6, text.c_str(), storage) == 1;
}

// A number within [low, high], or an error text naming the option.
std::optional<std::uint64_t> number(std::string_view name, std::string_view text, std::uint64_t low,
                                    std::uint64_t high, std::string& error) {
  const auto value = parseDecimal(text);
  if (!value || *value < low || *value > high) {
    error = std::string(name) + " wants a whole number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  return value;
}

// Applies one option with its value; returns false with `error` set.
bool apply(options& o, std::string_view name, std::string_view value, std::string& error) {
  constexpr std::uint64_t maxBytes = std::numeric_limits<std::int64_t>::max();
  if (name == "--listen") {
    o.listen = std::string(value);
    if (!isAddressLiteral(o.listen)) {
      error = "--listen wants an IPv4 or IPv6 address, not \"" + o.listen + "\"";
      return false;
    }
  } else if (name == "--port") {
    const auto v = number(name, value, 0, 65535, error);
    if (!v) return false;
    o.port = static_cast<unsigned short>(*v);
  } else if (name == "--tls-cert") {
    o.tlsCert = std::string(value);
  } else if (name == "--tls-key") {
    o.tlsKey = std::string(value);
  } else if (name == "--base-path") {
    std::string path(value);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!value.starts_with('/') || path.find_first_of("?# ") != std::string::npos) {
      error = "--base-path wants a path such as /speedtest, not \"" + std::string(value) + "\"";
      return false;
    }
    o.basePath = path;
  } else if (name == "--threads") {
    const auto v = number(name, value, 1, 1024, error);
    if (!v) return false;
    o.threads = static_cast<unsigned>(*v);
  } else if (name == "--max-download") {
    const auto v = number(name, value, 0, maxBytes, error);
    if (!v) return false;
    o.maxDownload = *v;
  } else if (name == "--max-upload") {
    const auto v = number(name, value, 0, maxBytes, error);
    if (!v) return false;
    o.maxUpload = *v;
  } else if (name == "--idle-timeout") {
    const auto v = number(name, value, 1, 86400, error);
    if (!v) return false;
    o.idleTimeout = std::chrono::seconds(*v);
  } else if (name == "--max-connections") {
    const auto v = number(name, value, 1, 1'000'000, error);
    if (!v) return false;
    o.maxConnections = static_cast<std::size_t>(*v);
  } else if (name == "--max-per-address") {
    const auto v = number(name, value, 1, 1'000'000, error);
    if (!v) return false;
    o.maxPerAddress = static_cast<std::size_t>(*v);
  } else if (name == "--request-timeout") {
    const auto v = number(name, value, 1, 86400, error);
    if (!v) return false;
    o.requestTimeout = std::chrono::seconds(*v);
  } else if (name == "--min-rate") {
    const auto v = number(name, value, 0, maxBytes, error);
    if (!v) return false;
    o.minRate = *v;
  } else if (name == "--metrics") {
    // ADDR:PORT, an IPv6 address in brackets.
    const auto colon = value.rfind(':');
    std::string host(value.substr(0, colon == std::string_view::npos ? 0 : colon));
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const bool v6 = host.find(':') != std::string::npos;
    std::string ignored;
    const auto port = colon == std::string_view::npos
                          ? std::nullopt
                          : number(name, value.substr(colon + 1), 0, 65535, ignored);
    if (!port || !isAddressLiteral(host) || v6 != bracketed) {
      error = "--metrics wants ADDR:PORT such as 127.0.0.1:9464 or [::1]:9464, not \"" +
              std::string(value) + "\"";
      return false;
    }
    o.metricsListen = host;
    o.metricsPort = static_cast<unsigned short>(*port);
  } else if (name == "--retry-after") {
    const auto v = number(name, value, 1, 86400, error);
    if (!v) return false;
    o.retryAfter = std::chrono::seconds(*v);
  } else {
    error = "unknown option \"" + std::string(name) + "\"";
    return false;
  }
  return true;
}

}  // namespace

parsedOptions parseOptions(std::span<const std::string_view> args) {
  parsedOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (arg == "--version") {
      out.version = true;
      return out;
    }
    if (!arg.starts_with("--")) {
      out.error = "unexpected argument \"" + std::string(arg) + "\"";
      return out;
    }
    if (std::find(std::begin(knownFlags), std::end(knownFlags), arg) != std::end(knownFlags)) {
      out.opts.accessLog = true;
      continue;
    }
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    if (std::find(std::begin(knownOptions), std::end(knownOptions), name) == std::end(knownOptions)) {
      out.error = "unknown option \"" + std::string(name) + "\"";
      return out;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      out.error = "option " + std::string(name) + " wants a value";
      return out;
    }
    if (!apply(out.opts, name, value, out.error)) return out;
  }
  if (out.opts.tlsCert.empty() != out.opts.tlsKey.empty()) {
    out.error = "--tls-cert and --tls-key go together";
  }
  return out;
}

std::string usage() {
  return R"(Usage: kestrix-speedtest-server [OPTION]...
Serves the speed-test exchanges over HTTP/1.1 (or HTTPS):
  GET  /latency        204, no body
  GET  /down?bytes=N   200 with N bytes
  POST /upload         reads and discards the body (Content-Length required),
                       then 200 with {"acceptedBytes":N}

Options (values also as --name=value):
  --listen ADDR          IPv4 or IPv6 address to listen on (default 127.0.0.1)
  --port N               TCP port, 0 for any free one (default 8080)
  --tls-cert FILE        PEM certificate chain; with --tls-key, serve HTTPS
  --tls-key FILE         PEM private key of the certificate (TLS 1.2 or newer)
  --base-path /PREFIX    serve the exchanges under this path prefix (default: at /)
  --threads N            I/O threads (default 2)
  --max-download BYTES   largest bytes=N a download may ask (default 1073741824)
  --max-upload BYTES     largest upload Content-Length; larger gets 413
                         (default 1073741824)
  --idle-timeout SECONDS close a connection that makes no progress for this long;
                         a request header must arrive whole within it (default 30)
  --max-connections N    connections served at once (default 256); when full,
                         the connection idle the longest between requests
                         makes room, and without one a newcomer gets 503
  --max-per-address N    connections one client address (IPv6: one /64) may
                         hold at once, same rules (default 32)
  --request-timeout SECONDS
                         a new connection's first request (TLS handshake
                         included) must arrive whole within it (default 10)
  --min-rate BYTES       a body or download moving fewer bytes a second than
                         this, averaged over 10 s, is cut; 0 never (default 4096)
  --retry-after SECONDS  the Retry-After of a 503 (default 5)
  --access-log           one line per request on standard error: time, client,
                         method and target, status, bytes in and out, duration
  --metrics ADDR:PORT    serve GET /metrics (Prometheus text format) on this
                         address, such as 127.0.0.1:9464 or [::1]:9464 (off by
                         default; keep it private: it needs no credentials)
  -h, --help             show this text
  --version              show the version

Uploads without a Content-Length (chunked or unframed) get 411. HEAD is served
wherever GET is. At start the descriptor limit is raised to its hard limit;
when --max-connections does not fit under it, the service says so and serves
fewer.
When ready, prints one line: listening on http://ADDR:PORT
SIGINT or SIGTERM stop it cleanly (exit status 0). SIGHUP reloads the TLS
certificate and key from the same files: new connections use the new pair,
connections already open keep theirs; a pair that does not load is not used,
and the service says why and goes on with the old one. Events worth acting on
go to standard error, one line each; refusals and malformed requests at most
5 lines per 10 s, the rest counted in a "suppressed" line. A wrong option
exits with 2.
)";
}

}  // namespace kst::server
