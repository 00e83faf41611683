/*
 * Parses the command line and writes the help text, both from one table. parseOptions() looks each
 * argument up in optionTable, works out its value and calls the entry's setter, which checks the
 * value and stores it in the options or leaves an error text. Rules that involve two options are
 * checked after the last argument, so their order does not matter. usage() walks the same table,
 * so a new entry is parsed and listed without further code.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "decimal.hpp"

namespace kst::server {
namespace {

// Accepts numeric addresses only: inet_pton resolves no names, so "localhost" fails.
bool isAddressLiteral(const std::string& text) {
  // Sized for the larger IPv6 form, 16 bytes; an IPv4 address fills 4 of them.
  unsigned char storage[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), storage) == 1 ||
         inet_pton(AF_INET6, text.c_str(), storage) == 1;
}

// A number within [low, high], or an error text naming the option.
std::optional<std::uint64_t> number(std::string_view name, std::string_view text, std::uint64_t low,
                                    std::uint64_t high, std::string& error) {
  const auto value = parseDecimal(text);
  // Both ends are allowed: with 1 to 1024, the values 1 and 1024 pass while 0 and 1025 fail.
  if (!value || *value < low || *value > high) {
    error = std::string(name) + " wants a whole number from " + std::to_string(low) + " to " +
            std::to_string(high) + ", not \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  return value;
}

// Sets an option from its value; false with `error` set.
using setter = bool (*)(options& o, std::string_view name, std::string_view value,
                        std::string& error);

// Lets setNumber tell at compile time a field that holds a time from one that holds a plain
// number.
template <class T>
constexpr bool isDuration = false;
template <class Rep, class Period>
constexpr bool isDuration<std::chrono::duration<Rep, Period>> = true;

// A whole number within [low, high]; durations are given in seconds.
template <auto member, std::uint64_t low, std::uint64_t high>
bool setNumber(options& o, std::string_view name, std::string_view value, std::string& error) {
  // On failure number() has already written the error, and the option keeps the value it had.
  const auto v = number(name, value, low, high, error);
  if (!v) return false;
  using field = std::remove_reference_t<decltype(o.*member)>;
  if constexpr (isDuration<field>) {
    // Seconds convert to whatever unit the field uses; a unit that would lose precision does not
    // compile for a field of whole numbers.
    o.*member = std::chrono::seconds(*v);
  } else {
    // The cast checks nothing, so the range given in the table must fit the field's type.
    o.*member = static_cast<field>(*v);
  }
  return true;
}

// Takes the text as it is and cannot fail; whether a file can be opened is not looked at here.
template <auto member>
bool setText(options& o, std::string_view, std::string_view value, std::string&) {
  o.*member = std::string(value);
  return true;
}

bool setListen(options& o, std::string_view, std::string_view value, std::string& error) {
  o.listen = std::string(value);
  if (!isAddressLiteral(o.listen)) {
    error = "--listen wants an IPv4 or IPv6 address, not \"" + o.listen + "\"";
    return false;
  }
  return true;
}

bool setBasePath(options& o, std::string_view, std::string_view value, std::string& error) {
  // Trailing slashes go, so "/speedtest/" is kept as "/speedtest" and "/" as the empty path.
  std::string path(value);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The leading slash is looked for in the value as given, because "/" has none left after the
  // trimming. "?", "#" and a space cannot stand in a path as a request carries it.
  if (!value.starts_with('/') || path.find_first_of("?# ") != std::string::npos) {
    error = "--base-path wants a path such as /speedtest, not \"" + std::string(value) + "\"";
    return false;
  }
  o.basePath = path;
  return true;
}

// ADDR:PORT, an IPv6 address in brackets.
bool setMetrics(options& o, std::string_view name, std::string_view value, std::string& error) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:9464"
  // splits into "[::1]" and "9464".
  const auto colon = value.rfind(':');
  std::string host(value.substr(0, colon == std::string_view::npos ? 0 : colon));
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const bool v6 = host.find(':') != std::string::npos;
  // The message from number() speaks of a number only; the one below shows the whole ADDR:PORT
  // form instead.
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
  return true;
}

// A flag's setter gets an empty value and has nothing to check; the same holds for the two below.
bool setAccessLog(options& o, std::string_view, std::string_view, std::string&) {
  o.accessLog = true;
  return true;
}

bool setNoPage(options& o, std::string_view, std::string_view, std::string&) {
  o.page = false;
  return true;
}

bool setProxyProtocol(options& o, std::string_view, std::string_view, std::string&) {
  o.proxyProtocol = true;
  return true;
}

// Repeatable: each adds a block.
bool addTrustedProxy(options& o, std::string_view, std::string_view value, std::string& error) {
  // The block is stored parsed, so later matching needs no text.
  const auto block = addressBlock::parse(value);
  if (!block) {
    error = "--trusted-proxy wants an address or a block such as 10.0.0.0/8 or fd00::/8 " +
            std::string("(host bits zero), not \"") + std::string(value) + "\"";
    return false;
  }
  o.trustedProxies.push_back(*block);
  return true;
}

// The largest signed 64-bit number, although number() works with unsigned ones: a larger limit is
// turned down while parsing.
constexpr std::uint64_t maxBytes = std::numeric_limits<std::int64_t>::max();

// One row of the table. Besides being shown in the help, an empty `value` tells parseOptions()
// that the option is a flag and must not consume the next argument.
struct optionSpec {
  std::string_view name;
  std::string_view value;  // what the help calls its value; "" for a flag
  setter set;
  std::string_view help;   // lines of the --help text
};

// Every option, in the order --help lists them.
constexpr optionSpec optionTable[] = {
    {"--listen", "ADDR", setListen, "IPv4 or IPv6 address to listen on (default 127.0.0.1)"},
    {"--port", "N", setNumber<&options::port, 0, 65535>,
     "TCP port, 0 for any free one (default 8080)"},
    {"--tls-cert", "FILE", setText<&options::tlsCert>,
     "PEM certificate chain; with --tls-key, serve HTTPS"},
    {"--tls-key", "FILE", setText<&options::tlsKey>,
     "PEM private key of the certificate (TLS 1.2 or newer)"},
    {"--base-path", "/PREFIX", setBasePath,
     "serve the exchanges under this path prefix (default: at /)"},
    {"--threads", "N", setNumber<&options::threads, 1, 1024>, "I/O threads (default 2)"},
    {"--max-download", "BYTES", setNumber<&options::maxDownload, 0, maxBytes>,
     "largest bytes=N a download may ask (default 1073741824)"},
    {"--max-upload", "BYTES", setNumber<&options::maxUpload, 0, maxBytes>,
     "largest upload Content-Length; larger gets 413\n"
     "(default 1073741824)"},
    {"--idle-timeout", "SECONDS", setNumber<&options::idleTimeout, 1, 86400>,
     "close a connection that makes no progress for this long;\n"
     "a request header must arrive whole within it (default 30)"},
    {"--max-connections", "N", setNumber<&options::maxConnections, 1, 1'000'000>,
     "connections served at once (default 256); when full,\n"
     "a connection that has sent no whole request yet, or\n"
     "has waited over 10 s for its next, makes room, taken\n"
     "from the client holding the most connections; else a\n"
     "newcomer gets 503"},
    {"--max-per-address", "N", setNumber<&options::maxPerAddress, 1, 1'000'000>,
     "connections one client (IPv4 address, IPv6 /56) may\n"
     "hold at once, making room from its own (default 64)"},
    {"--request-timeout", "SECONDS", setNumber<&options::requestTimeout, 1, 86400>,
     "a new connection's first request (TLS handshake\n"
     "included) must arrive whole within it (default 10)"},
    {"--min-rate", "BYTES", setNumber<&options::minRate, 0, maxBytes>,
     "a body or download moving fewer bytes a second than\n"
     "this, averaged over 10 s, is cut; 0 never (default 4096)"},
    {"--retry-after", "SECONDS", setNumber<&options::retryAfter, 1, 86400>,
     "the Retry-After of a 503 (default 5)"},
    {"--drain-timeout", "SECONDS", setNumber<&options::drainTimeout, 0, 86400>,
     "on SIGTERM or SIGINT, stop accepting and let the\n"
     "connections open finish for up to this long; 0 ends\n"
     "them at once (default 15)"},
    {"--no-page", "", setNoPage, "do not serve the browser page (GET / and its files)"},
    {"--access-log", "", setAccessLog,
     "one line per request on standard error: time, client,\n"
     "method and target, status, bytes in and out, duration"},
    {"--metrics", "ADDR:PORT", setMetrics,
     "serve GET /metrics (Prometheus text format) on this\n"
     "address, such as 127.0.0.1:9464 or [::1]:9464 (off by\n"
     "default; keep it private: it needs no credentials)"},
    {"--proxy-protocol", "", setProxyProtocol,
     "every connection starts with a PROXY header (v1 or v2)\n"
     "from a --trusted-proxy, whose client address then counts\n"
     "for the limits, the log and the metrics; connections\n"
     "from other addresses are closed"},
    {"--trusted-proxy", "CIDR", addTrustedProxy,
     "a balancer or reverse proxy, such as 10.0.0.0/8 or ::1\n"
     "(repeatable); its PROXY header, Forwarded and\n"
     "X-Forwarded-For name the client"},
};

// Matches the whole name only, so "--max-down" is not taken for "--max-download". A pointer into
// the constant table stays valid for the whole run.
const optionSpec* find(std::string_view name) {
  for (const auto& spec : optionTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// One entry of the option list in --help: the option with its value, then
// its help in a column of its own, on the next line when the option is too
// wide for the gap.
void describe(std::string& out, std::string_view option, std::string_view help) {
  constexpr std::size_t indent = 2;
  constexpr std::size_t column = 25;
  out.append(indent, ' ').append(option);
  // "--port N" has 8 characters and gets 25 - 2 - 8 = 15 spaces. "--request-timeout SECONDS" has
  // 25, which with the indent passes the column, so its help starts on the next line.
  if (indent + option.size() < column) {
    out.append(column - indent - option.size(), ' ');
  } else {
    out.append("\n").append(column, ' ');
  }
  for (;;) {
    // Each further line of the help is indented to the same column. At the last one find gives
    // npos, and substr then takes all that is left.
    const auto end = help.find('\n');
    out.append(help.substr(0, end)).append("\n");
    if (end == std::string_view::npos) break;
    help.remove_prefix(end + 1);
    out.append(column, ' ');
  }
}

}  // namespace

// Goes through the arguments from left to right and stops at the first error. A repeated option is
// set again, so the last one counts, except where its setter adds to a list. The caller must look
// at help, version and error before it uses opts.
parsedOptions parseOptions(std::span<const std::string_view> args) {
  parsedOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Ends the parsing at once: what follows is not checked, but a wrong option before it has
      // already been reported.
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
    const auto eq = arg.find('=');
    // Without "=", eq is npos and the name is the whole argument.
    const std::string_view name = arg.substr(0, eq);
    const optionSpec* spec = find(name);
    // A flag takes no value, not even after "=".
    if (!spec || (spec->value.empty() && eq != std::string_view::npos)) {
      out.error = "unknown option \"" + std::string(name) + "\"";
      return out;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      // Only the first "=" separates, so "--tls-cert=a=b" names the file "a=b". Nothing after it
      // gives an empty value, which is left to the setter to judge.
      value = arg.substr(eq + 1);
    } else if (!spec->value.empty()) {
      if (i + 1 == args.size()) {
        out.error = "option " + std::string(name) + " wants a value";
        return out;
      }
      // The next argument is consumed whatever it looks like: in "--tls-cert --tls-key", the
      // second word becomes the file name.
      value = args[++i];
    }
    if (!spec->set(out.opts, name, value, out.error)) return out;
  }
  // True when exactly one of the two is set; both together mean HTTPS, neither plain HTTP.
  if (out.opts.tlsCert.empty() != out.opts.tlsKey.empty()) {
    out.error = "--tls-cert and --tls-key go together";
  } else if (out.opts.proxyProtocol && out.opts.trustedProxies.empty()) {
    out.error = "--proxy-protocol wants the balancers' addresses in --trusted-proxy";
  }
  return out;
}

// Joins a fixed introduction, the table's entries and fixed closing notes. Defaults and limits
// named in the help are plain text, not read from the options, so a changed default has to be
// changed there as well.
std::string usage() {
  std::string text = R"(Usage: kestrix-speedtest-server [OPTION]...
Serves the speed-test exchanges over HTTP/1.1 (or HTTPS):
  GET  /latency        204, no body
  GET  /down?bytes=N   200 with N bytes
  POST /upload         reads and discards the body (Content-Length required),
                       then 200 with {"acceptedBytes":N}

Options (values also as --name=value):
)";
  for (const auto& spec : optionTable) {
    std::string option(spec.name);
    // Flags are listed by name alone.
    if (!spec.value.empty()) option.append(" ").append(spec.value);
    describe(text, option, spec.help);
  }
  // These two are handled in parseOptions() before the lookup and have no table entry, so they are
  // listed by hand.
  describe(text, "-h, --help", "show this text");
  describe(text, "--version", "show the version");
  text += "\n";
  // The exit statuses and the log limits named here are set elsewhere in the program and must be
  // kept in step with it.
  text += R"(GET / serves a speed test page for browsers, with its scripts and style sheet
beside it, all built into the program, unless --no-page is given.
Uploads without a Content-Length (chunked or unframed) get 411. HEAD is served
wherever GET is. At start the descriptor limit is raised to its hard limit;
when --max-connections does not fit under it, the service says so and serves
fewer.
When ready, prints one line: listening on http://ADDR:PORT
SIGINT or SIGTERM stop it cleanly (exit status 0): the listener closes at
once, the connections open may finish within --drain-timeout, and a second
SIGINT or SIGTERM ends them at once. SIGHUP reloads the TLS certificate and
key from the same files: new connections use the new pair, connections
already open keep theirs; a pair that does not load is not used, and the
service says why and goes on with the old one. Events worth acting on go to
standard error, one line each; refusals and malformed requests at most 5
lines per 10 s, the rest counted in a "suppressed" line. A wrong option
exits with 2.
)";
  return text;
}

}  // namespace kst::server
