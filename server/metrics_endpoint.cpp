/*
 * Serves scrapes, one request to a connection. acceptScrapes() takes a connection, asks the pool
 * for a ticket and starts answer() on the connection's own strand; answer() reads the header, has
 * answerTo() choose the response, writes it and closes. A scrape object holds stream and ticket
 * together, so the ticket is kept for as long as the connection is in use.
 */
#include "metrics_endpoint.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http_date.hpp"
#include "client_key.hpp"
#include "responses.hpp"
#include "routes.hpp"

namespace kst::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each await below
// can test or ignore them.
constexpr auto token = asio::as_tuple(asio::use_awaitable);
// A scraper sends its request at once: a connection silent for longer is
// dropped. Answering may take longer, within the whole scrape's time.
constexpr std::chrono::seconds requestTime{2};
// Covers reading and answering together.
constexpr std::chrono::seconds scrapeTime{10};
constexpr std::uint32_t headerLimit = 8192;

// Shared between the coroutine, which keeps it alive, and the stop callback, which only watches
// it.
struct scrape {
  scrape(tcp::socket socket, connections::ticket t) : stream(std::move(socket)), ticket(std::move(t)) {}
  beast::tcp_stream stream;
  connections::ticket ticket;
};

// Chooses the response from path and method. The path is checked first, so a POST to another path
// gets 404, not 405.
textResponse answerTo(const http::request_parser<http::empty_body>& parser,
                      const std::function<std::string()>& text) {
  const auto& req = parser.get();
  auto target = originForm(req.target());
  // The query is dropped: "/metrics?x=1" is "/metrics". Without a "?", find gives npos and the
  // whole target stays.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return statusResponse(http::status::not_found, false);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return statusResponse(http::status::method_not_allowed, false, "GET, HEAD");
  }
  textResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  // Built for a HEAD too, so that Content-Length tells the size a GET would get.
  res.body() = text();
  res.content_length(res.body().size());
  res.keep_alive(false);
  return res;
}

asio::awaitable<void> answer(std::shared_ptr<scrape> self, const scrapeHooks& hooks) {
  self->stream.expires_after(requestTime);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(headerLimit);
  auto [ec, used] = co_await http::async_read_header(self->stream, buffer, parser, token);
  // An error of Beast's HTTP category means the bytes did not parse, and goes on to a 400. Any
  // other, such as a time-out or a reset, ends the connection without an answer.
  if (ec && ec.category() != beast::http::make_error_code(http::error::bad_target).category()) {
    co_return;
  }
  // A request in hand: no longer a silent connection that may make room.
  self->ticket.idle(false);
  const auto began = std::chrono::steady_clock::now();
  // Replaces the read deadline: 10 - 2 leaves 8 seconds for the answer.
  self->stream.expires_after(scrapeTime - requestTime);
  auto res = ec ? statusResponse(http::status::bad_request, false) : answerTo(parser, hooks.text);
  httpDate date;
  res.set(http::field::date, date.now());
  boost::system::error_code failed;
  // A HEAD gets no body, even when the rest of its header is malformed.
  if (parser.get().method() == http::verb::head) {
    // Writing only the serializer's header leaves the body unsent while its Content-Length stays.
    http::response_serializer<http::string_body> serializer(res);
    std::tie(failed, std::ignore) = co_await http::async_write_header(self->stream, serializer, token);
  } else {
    std::tie(failed, std::ignore) = co_await http::async_write(self->stream, res, token);
  }
  if (hooks.answered) hooks.answered(std::chrono::steady_clock::now() - began);
  boost::system::error_code ignored;
  self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  self->stream.close();
}

}  // namespace

asio::awaitable<void> acceptScrapes(asio::io_context& context, tcp::acceptor& acceptor,
                                    connections& pool, const scrapeHooks& hooks) {
  asio::steady_timer pause(acceptor.get_executor());
  while (acceptor.is_open()) {
    // The new socket gets a strand as its executor, so its handlers never run at the same time,
    // however many threads run the context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), token);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, most likely, which the service's own listener
      // reports: wait a moment rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(token);
      continue;
    }
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // gone already
    auto admitted = pool.admit(addressKey(peer.address()));
    // Without a ticket the socket goes out of scope here, which closes it.
    if (!admitted) continue;
    // Fetched before the socket is moved into the scrape.
    auto strand = socket.get_executor();
    auto self = std::make_shared<scrape>(std::move(socket), std::move(*admitted.ticket));
    // The weak pointer keeps the callback from prolonging the scrape's life. The close is posted
    // because the stream may be touched only on its strand.
    self->ticket.onStop([weak = std::weak_ptr<scrape>(self), strand] {
      asio::post(strand, [weak] {
        if (auto alive = weak.lock()) alive->stream.close();
      });
    });
    asio::co_spawn(strand, answer(std::move(self), hooks), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
}

}  // namespace kst::server
