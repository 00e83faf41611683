#include "server_checks.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connections.hpp"
#include "options.hpp"
#include "session.hpp"
#include "support/loopback.hpp"

namespace kst::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Whether each request the service could read was a HEAD, in order; reading
// stops at the first request Beast cannot frame.
std::vector<bool> requestMethods(std::string_view bytes) {
  std::vector<bool> heads;
  while (!bytes.empty() && heads.size() < 64) {
    http::request_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.eager(true);
    boost::system::error_code ec;
    const auto used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
    // A request whose head was read is answered as its method asks, even
    // when its body is cut short or malformed: the service may answer it
    // before reading the body, and nothing follows it. A HEAD whose header
    // is malformed is still a HEAD: its 400 carries no body either.
    if (p.is_header_done() || (ec && ec != http::error::need_more)) {
      heads.push_back(p.get().method() == http::verb::head);
    }
    if (ec || !p.is_done()) break;
    bytes.remove_prefix(used);
  }
  return heads;
}

}  // namespace

std::string checkServerSession(std::string_view bytes) {
  bytes = bytes.substr(0, 16 * 1024);
  static const std::vector<char> payload(64 * 1024, '\0');
  server::sessionSettings settings;
  settings.payload = payload;
  settings.maxDownload = 256 * 1024;
  settings.maxUpload = 1024 * 1024;
  settings.idleTimeout = 300ms;
  settings.requestTimeout = 300ms;
  settings.rateWindow = 1s;
  settings.retryAfter = 1s;

  auto pair = testing::loopbackPair();
  // The set of connections outlives the I/O: a session still queued when the
  // context goes gives its ticket back to it.
  server::connections open(4);
  asio::io_context ioc;
  {
    asio::ip::tcp::socket socket(asio::make_strand(ioc));
    socket.assign(asio::ip::tcp::v4(), pair.server.release());
    auto ticket = open.admit("127.0.0.1").ticket;
    if (!ticket) return "server: no room for one connection";
    server::servePlain(std::move(socket), std::move(*ticket), settings, "127.0.0.1:0");
  }
  std::thread service([&ioc] { ioc.run_for(5s); });

  // The client: writes everything (the socket buffers hold 16 KiB whole),
  // closes its sending side and reads until the service closes.
  const int fd = pair.client.get();
  std::string reply;
  bool ended = false;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent < bytes.size()) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) sent = bytes.size();
      if (sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[16 * 1024];
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
      if (reply.size() > 64 * 1024 * 1024) break;
    } else if (n == 0 || errno != EAGAIN) {
      ended = true;
      break;
    }
  }
  // Stopped the way the service stops its connections, so that each session
  // lets go of its ticket before the set of connections goes.
  open.stopAll();
  service.join();
  if (!ended) return "server: the connection did not end within 3 s";

  const auto heads = requestMethods(bytes);
  std::string_view rest = reply;
  std::size_t index = 0;
  while (!rest.empty()) {
    const bool head = index < heads.size() && heads[index];
    boost::system::error_code ec;
    http::response_parser<http::string_body> s;
    s.body_limit(boost::none);
    s.eager(true);
    s.skip(head);
    const auto used = s.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !s.is_done()) return "server: response " + std::to_string(index) + " is not whole HTTP/1.1";
    const auto& res = s.get();
    if (res.version() != 11) return "server: a response not in HTTP/1.1";
    if (res.result_int() < 200 || res.result_int() > 599) return "server: a final status out of range";
    if (index >= heads.size() && res.result_int() < 400) {
      return "server: a success for a request it cannot have read";
    }
    rest.remove_prefix(used);
    ++index;
  }
  if (index > heads.size() + 1) return "server: more responses than requests";
  return {};
}

std::string checkServerOptions(std::string_view data) {
  std::vector<std::string> words;
  words.emplace_back();
  for (char c : data.substr(0, 4096)) {
    if (c == '\0') words.emplace_back();
    else words.back() += c;
  }
  std::vector<std::string_view> args(words.begin(), words.end());
  const auto a = server::parseOptions(args);
  const auto b = server::parseOptions(args);
  if (a.error != b.error || a.help != b.help || a.version != b.version) return "server options: two readings differ";
  if (a.error.empty() && !a.help && !a.version) {
    const auto& o = a.opts;
    if (o.threads == 0 || o.maxConnections == 0) return "server options: accepted a zero count";
    if (!o.basePath.empty() && (o.basePath.front() != '/' || o.basePath.back() == '/')) {
      return "server options: a base path out of shape";
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) return "server options: half a TLS pair accepted";
  }
  return {};
}

}  // namespace kst::fuzz
