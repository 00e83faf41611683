// The connection's request loop, written once for plain TCP and for TLS;
// session_plain.cpp and session_tls.cpp instantiate it.
#pragma once

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "header_arena.hpp"
#include "http_date.hpp"
#include "request_rules.hpp"
#include "responses.hpp"
#include "routes.hpp"
#include "session.hpp"
#include "tls_pacer.hpp"

namespace kst::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using steadyClock = std::chrono::steady_clock;

// Everything of a connection runs on its I/O context's own executor.
using executor = asio::io_context::executor_type;
template <class T>
using task = asio::awaitable<T, executor>;
using timer = asio::basic_waitable_timer<steadyClock, asio::wait_traits<steadyClock>, executor>;
inline constexpr auto token = asio::as_tuple(asio::use_awaitable_t<executor>{});

// Largest single read of a request header or an upload body.
inline constexpr std::size_t readSize = 65536;
inline constexpr std::uint32_t headerLimit = 8192;
// Bounds on reading what a client still sends after we decided to close.
inline constexpr std::chrono::milliseconds lingerTime{2000};
inline constexpr std::size_t lingerBytes = std::size_t{1} << 20;
// All a refused connection gets to send its first request.
inline constexpr std::chrono::milliseconds refusalTime{2000};

inline constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view endKept = "\r\n";
inline constexpr std::string_view endClosing = "Connection: close\r\n\r\n";

// Exceptions are bugs here (all I/O reports error codes): let them end the
// process rather than vanish.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A request the parser refused for its form, not for a broken connection.
inline bool malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// How long a new connection has for its first request: never longer than
// the idle time, and short for one that is only to be refused.
inline std::chrono::milliseconds firstRequestTime(const sessionSettings& s, purpose why) {
  auto limit = s.idleTimeout;
  if (s.requestTimeout.count() > 0) limit = std::min(limit, s.requestTimeout);
  if (why == purpose::refuse) limit = std::min(limit, refusalTime);
  return limit;
}

// A request's header, its fields kept in the connection's arena.
using requestParser = http::request_parser<http::empty_body, arenaAllocator<char>>;

// What a connection does once a request is answered.
enum class after { keep, close, drop };

template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
  static constexpr bool tls = !std::is_same_v<Stream, plainSocket>;

 public:
  // `keep` holds what the stream refers to (its TLS context) until the end.
  session(Stream stream, connections::ticket ticket, const sessionSettings& settings,
          std::string peer, purpose why, std::shared_ptr<const void> keep = {})
      : keep_(std::move(keep)),
        stream_(std::move(stream)),
        watchdog_(stream_.get_executor()),
        ticket_(std::move(ticket)),
        settings_(settings),
        why_(why),
        peer_(std::move(peer)),
        deadline_(steadyClock::now() + firstRequestTime(settings, why)),
        counts_(settings.metrics ? &settings.metrics->nextShard() : nullptr) {
    // A default flat_buffer reads 512 bytes a call.
    buffer_.reserve(readSize);
    if constexpr (!tls) {
      // Answers are first written without waiting (see writeNow); the
      // descriptor is non-blocking for Asio already, this tells Asio so.
      boost::system::error_code ignored;
      stream_.non_blocking(true, ignored);
    }
  }

  static void start(const std::shared_ptr<session>& self) {
    auto ex = self->stream_.get_executor();
    self->ticket_.onStop([weak = std::weak_ptr<session>(self), ex] {
      asio::post(ex, [weak] {
        if (auto alive = weak.lock()) alive->stop();
      });
    });
    asio::co_spawn(ex, self->run(self), rethrow);
    asio::co_spawn(ex, self->watch(self), rethrow);
  }

 private:
  // `self` keeps the session alive for as long as the coroutine runs.
  task<void> run([[maybe_unused]] std::shared_ptr<session> self) {
    after next = after::keep;
    if constexpr (tls) next = co_await handshake();
    for (bool first = true; next == after::keep; first = false) {
      beginRequest();
      next = co_await answerRequest(first);
      // With the access log on, a line once the request is answered.
      if (status_ != 0) logAccess();
    }
    if (next == after::close) co_await closeGracefully();
    finish(false);
  }

  // Closes the connection when it makes no progress before the deadline, or
  // when a transfer moves less than the floor within a rate window. Progress
  // moves the deadline without touching the timer, which merely looks again
  // when it fires.
  task<void> watch([[maybe_unused]] std::shared_ptr<session> self) {
    while (!over_) {
      auto wake = deadline_;
      if (transferring_) wake = std::min(wake, rateCheck_);
      watchdog_.expires_at(wake);
      co_await watchdog_.async_wait(token);
      if (over_) co_return;
      const auto now = steadyClock::now();
      const bool stalled = now >= deadline_;
      const bool slow = transferring_ && now >= rateCheck_ && moved_ < rateFloor();
      if (stalled || slow) {
        // The pending operation of run() fails and it ends; nothing the
        // client left unread stays queued in the kernel.
        closeSocket(true);
        co_return;
      }
      if (transferring_ && now >= rateCheck_) {
        moved_ = 0;
        rateCheck_ = now + settings_.rateWindow;
      }
    }
  }

  task<after> handshake() {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, token);
    if (ec) {
      if (settings_.log) settings_.log->handshakeFailed();
      if (settings_.metrics) settings_.metrics->handshakeFailed();
      co_return after::drop;
    }
    co_return after::keep;
  }

  void beginRequest() {
    status_ = 0;
    route_ = routeLabel::other;
    requestIn_ = requestOut_ = 0;
    method_.clear();
    target_.clear();
  }

  task<after> answerRequest(bool first) {
    head_ = false;
    if (!first) {
      // The whole header must arrive within the idle time: a header
      // trickled in a byte at a time is no progress.
      expectProgressWithin(settings_.idleTimeout);
      if (buffer_.size() == 0) {
        // Between requests with nothing of the next one here, the connection
        // may make room for a new one, until the first bytes arrive. The
        // header's own read takes them from the buffer: no extra call.
        waiting_ = true;
        ticket_.idle(true);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(readSize), token);
        waiting_ = false;
        ticket_.idle(false);
        if (ec) co_return after::drop;
        buffer_.commit(n);
      }
    }
    if (settings_.log && settings_.log->accessLog()) {
      started_ = steadyClock::now();
      startedWall_ = std::chrono::system_clock::now();
    }
    // The last request's fields are gone with its parser: their memory is
    // free for this one's.
    parser_.reset();
    arena_.clear();
    auto& parser = parser_.emplace(std::piecewise_construct, std::make_tuple(),
                                   std::make_tuple(arenaAllocator<char>(arena_)));
    parser.header_limit(headerLimit);
    // Bodies are read below, not by the parser, against --max-upload.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = 0;
    // Most often the whole header is in the buffer already.
    if (!parseHeader(parser, ec, used)) {
      auto [readError, readUsed] = co_await readHeader(parser);
      ec = readError;
      used += readUsed;
    }
    countIn(used);
    if (ec == http::error::header_limit) {
      logMalformed(ec.message());
      co_return co_await replyStatus(http::status::request_header_fields_too_large, false);
    }
    if (malformed(ec)) {
      logMalformed(ec.message());
      co_return co_await replyStatus(http::status::bad_request, false);
    }
    if (ec) co_return after::drop;

    const auto& req = parser.get();
    head_ = req.method() == http::verb::head;
    if (settings_.log && settings_.log->accessLog()) {
      method_.assign(req.method_string());
      target_.assign(req.target());
    }
    if (why_ == purpose::refuse) co_return co_await replyStatus(http::status::service_unavailable, false);
    const auto verdict = judgeRequest(req);
    if (verdict == requestVerdict::reject) {
      logMalformed("Host or message framing not acceptable");
      co_return co_await replyStatus(http::status::bad_request, false);
    }
    bool keepAlive = req.keep_alive() && verdict == requestVerdict::serve;
    const route r = routeFor(req.method_string(), originForm(req.target()), settings_.basePath,
                             settings_.maxDownload);
    route_ = labelOf(r.kind);
    // A 204 is written without waiting, most often: nothing to time then.
    if (r.kind != routeKind::latency) expectProgressWithin(settings_.idleTimeout);
    if (r.kind == routeKind::upload) co_return co_await receiveUpload(parser, keepAlive);

    // A body we do not read would be taken for the next request: answer, then close.
    if (parser.chunked() || parser.content_length().value_or(0) > 0) keepAlive = false;
    switch (r.kind) {
      case routeKind::latency: {
        answering(204);
        const auto answer = noContent(keepAlive);
        const std::size_t n = writeNow(answer, ec);
        countOut(n);
        if (ec) co_return after::drop;
        if (n < asio::buffer_size(answer)) co_return co_await writeRest(answer, n, keepAlive);
        co_return keepAlive ? after::keep : after::close;
      }
      case routeKind::download:
        co_return co_await sendDownload(r.bytes, keepAlive);
      case routeKind::badRequest:
        co_return co_await replyStatus(http::status::bad_request, keepAlive);
      case routeKind::wrongMethod:
        co_return co_await replyStatus(http::status::method_not_allowed, keepAlive, r.allow);
      case routeKind::notFound:
      case routeKind::upload:
        break;
    }
    co_return co_await replyStatus(http::status::not_found, keepAlive);
  }

  task<after> receiveUpload(const requestParser& parser, bool keepAlive) {
    // Without a length we could only read to the end of the connection.
    if (parser.chunked() || !parser.content_length()) {
      co_return co_await reply(statusResponse(http::status::length_required, false));
    }
    const std::uint64_t size = *parser.content_length();
    if (size > settings_.maxUpload) {
      co_return co_await reply(statusResponse(http::status::payload_too_large, false));
    }
    // HTTP/1.0 has no interim answers: its client would read ours as the
    // final one.
    if (parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(continueLine), token);
      countOut(n);
      if (ec) co_return after::drop;
    }
    // What came in with the header first, then the rest straight from the
    // stream into the buffer's spare room, never committed: nothing is kept,
    // and no read goes past the body into a next request.
    std::uint64_t received = std::min<std::uint64_t>(buffer_.size(), size);
    buffer_.consume(received);
    countIn(received);
    beginTransfer();
    while (received < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, readSize));
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), token);
      countIn(n);
      if (ec) co_return after::drop;
      received += n;
      moved_ += n;
      expectProgressWithin(settings_.idleTimeout);
    }
    transferring_ = false;
    co_return co_await reply(acknowledgement(received, keepAlive));
  }

  task<after> sendDownload(std::uint64_t bytes, bool keepAlive) {
    auto header = downloadHeader(bytes, keepAlive);
    header.set(http::field::date, date_.now());
    http::response_serializer<http::empty_body> serializer(header);
    answering(200);
    {
      auto [ec, n] = co_await http::async_write_header(stream_, serializer, token);
      countOut(n);
      if (ec) co_return after::drop;
    }
    if (head_) co_return keepAlive ? after::keep : after::close;
    // The body goes out in large slices of the one shared read-only buffer,
    // with no copy per request. Over TLS each write makes one record, of the
    // size the connection's pace calls for.
    const auto payload = settings_.payload;
    std::size_t most = payload.size();
    const int fd = stream_.lowest_layer().native_handle();
    if constexpr (tls) pacer_.bodyStarts(fd, steadyClock::now());
    beginTransfer();
    for (std::uint64_t left = bytes; left > 0;) {
      if constexpr (tls) most = std::min(payload.size(), pacer_.nextRecord(fd, steadyClock::now()));
      const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(payload.data(), slice), token);
      countOut(n);
      if (ec) co_return after::drop;
      left -= n;
      moved_ += n;
      expectProgressWithin(settings_.idleTimeout);
    }
    transferring_ = false;
    co_return keepAlive ? after::keep : after::close;
  }

  // `res` lives in this coroutine's frame until it is written. A HEAD
  // request gets the header alone, whatever the answer.
  task<after> reply(textResponse res) {
    expectProgressWithin(settings_.idleTimeout);
    res.set(http::field::date, date_.now());
    const bool keepAlive = res.keep_alive();
    answering(res.result_int());
    boost::system::error_code ec;
    std::size_t n = 0;
    if (head_) {
      http::response_serializer<http::string_body> serializer(res);
      std::tie(ec, n) = co_await http::async_write_header(stream_, serializer, token);
    } else {
      std::tie(ec, n) = co_await http::async_write(stream_, res, token);
    }
    countOut(n);
    if (ec) co_return after::drop;
    co_return keepAlive ? after::keep : after::close;
  }

  // An answer of `status` built here, so that its message lives in this
  // coroutine's frame alone; a 503 says when to come back.
  task<after> replyStatus(http::status status, bool keepAlive, std::string_view allow = {}) {
    auto res = statusResponse(status, keepAlive, allow);
    if (status == http::status::service_unavailable) {
      res.set(http::field::retry_after, std::to_string(settings_.retryAfter.count()));
    }
    co_return co_await reply(std::move(res));
  }

  // The answer to /latency, asked for many times a second: its bytes are
  // kept ready and rebuilt when the date changes, where building a message
  // and serializing it would cost more than the rest of the request.
  std::array<asio::const_buffer, 2> noContent(bool keepAlive) {
    const auto date = date_.now();
    if (noContentSecond_ != date_.second() || noContent_.empty()) {
      noContentSecond_ = date_.second();
      noContent_.assign("HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nDate: ");
      noContent_.append(date).append("\r\n");
    }
    return {asio::buffer(noContent_), asio::buffer(keepAlive ? endKept : endClosing)};
  }

  // The rest of an answer the socket did not take at once; `answer` refers
  // to bytes that outlive the write.
  task<after> writeRest(std::array<asio::const_buffer, 2> answer, std::size_t written,
                        bool keepAlive) {
    expectProgressWithin(settings_.idleTimeout);
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(answer);
    rest.consume(written);
    auto [ec, n] = co_await asio::async_write(stream_, rest, token);
    countOut(n);
    if (ec) co_return after::drop;
    co_return keepAlive ? after::keep : after::close;
  }

  // Feeds the parser what the buffer holds. True once it is done with the
  // header or has failed (`ec`); false when it needs more. `used` grows by
  // the bytes it took.
  bool parseHeader(requestParser& parser, boost::system::error_code& ec, std::size_t& used) {
    ec = {};
    while (buffer_.size() > 0 && !parser.is_header_done()) {
      const auto n = parser.put(buffer_.data(), ec);
      used += n;
      buffer_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
    }
    return parser.is_header_done();
  }

  // Reads until the parser has the whole header, as Beast's reading of a
  // header does, with the same errors: end_of_stream when the client closed
  // before a byte of it, partial_message when it closed within it.
  task<std::tuple<boost::system::error_code, std::size_t>> readHeader(requestParser& parser) {
    std::size_t used = 0;
    for (;;) {
      auto [ec, n] =
          co_await stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, readSize)), token);
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return std::tuple{http::make_error_code(http::error::end_of_stream), used};
        boost::system::error_code end;
        parser.put_eof(end);
        co_return std::tuple{end, used};
      }
      if (ec) co_return std::tuple{ec, used};
      if (parseHeader(parser, ec, used)) {
        // The header arrived in parts: what follows it is timed from now.
        expectProgressWithin(settings_.idleTimeout);
        co_return std::tuple{ec, used};
      }
    }
  }

  // Writes what the socket takes at once, without suspending: an answer
  // that fits the send buffer costs no trip through the scheduler. A TLS
  // stream writes nothing here.
  template <class Buffers>
  std::size_t writeNow(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if constexpr (tls) {
      return 0;
    } else {
      const std::size_t n = stream_.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      return n;
    }
  }

  task<void> closeGracefully() {
    expectProgressWithin(std::min(settings_.idleTimeout, lingerTime));
    auto& socket = beast::get_lowest_layer(stream_);
    if constexpr (tls) {
      // Send our close_notify without waiting for the client's: the client
      // may well be waiting for our end of stream first.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      auto [ec] = co_await stream_.async_shutdown(token);
      if (ec) co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes makes the kernel reset the connection, which
    // can destroy our answer before the client reads it: read until the
    // client closes too, within bounds.
    buffer_.clear();
    for (std::size_t drained = 0; drained < lingerBytes;) {
      auto [ec, n] = co_await socket.async_read_some(buffer_.prepare(readSize), token);
      if (ec) break;
      drained += n;
    }
  }

  static routeLabel labelOf(routeKind kind) {
    switch (kind) {
      case routeKind::latency:
        return routeLabel::latency;
      case routeKind::download:
        return routeLabel::download;
      case routeKind::upload:
        return routeLabel::upload;
      default:
        return routeLabel::other;
    }
  }

  // Counted a read or write call at a time, never a byte at a time.
  void countIn(std::size_t n) {
    requestIn_ += n;
    if (counts_ && n > 0) counts_->received(n);
  }
  void countOut(std::size_t n) {
    requestOut_ += n;
    if (counts_ && n > 0) counts_->sent(n);
  }

  void logMalformed(std::string_view why) {
    if (settings_.log) settings_.log->malformedRequest(peer_, why);
  }

  // Counted when the answer is chosen, before it is written: a client that
  // has read it finds it in the metrics.
  void answering(unsigned status) {
    status_ = status;
    if (counts_) counts_->request(route_, status);
  }

  void logAccess() {
    if (!settings_.log || !settings_.log->accessLog()) return;
    settings_.log->access({startedWall_, peer_, method_.empty() ? "-" : method_,
                           target_.empty() ? "-" : target_, status_, requestIn_, requestOut_,
                           steadyClock::now() - started_});
  }

  void expectProgressWithin(steadyClock::duration d) { deadline_ = steadyClock::now() + d; }

  // Starts holding a body or download to the minimum rate.
  void beginTransfer() {
    if (settings_.minRate == 0 || settings_.rateWindow.count() <= 0) return;
    transferring_ = true;
    moved_ = 0;
    rateCheck_ = steadyClock::now() + settings_.rateWindow;
    // The watchdog may sleep until a later deadline: wake it to look again.
    if (rateCheck_ < watchdog_.expiry()) watchdog_.cancel();
  }

  std::uint64_t rateFloor() const {
    return settings_.minRate * static_cast<std::uint64_t>(settings_.rateWindow.count()) / 1000;
  }

  // An abortive close drops whatever is still queued to send at once, where
  // a normal one would leave the kernel trying to deliver it for minutes.
  void closeSocket(bool abortive) {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_);
    if (abortive) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // The service stops or evicts the connection: a connection between
  // requests has nothing in flight and closes normally.
  void stop() { finish(!waiting_); }

  // Ends the connection; on the strand, from run() or when the service stops.
  void finish(bool abortive) {
    over_ = true;
    watchdog_.cancel();
    closeSocket(abortive);
  }

  std::shared_ptr<const void> keep_;  // outlives the stream
  Stream stream_;
  timer watchdog_;
  connections::ticket ticket_;
  const sessionSettings& settings_;
  const purpose why_;
  const std::string peer_;
  steadyClock::time_point deadline_;
  serviceMetrics::shard* const counts_;  // null when metrics are off
  beast::flat_buffer buffer_;
  headerArena arena_;  // outlives the parser that allocates from it
  std::optional<requestParser> parser_;  // the request being answered
  httpDate date_;
  tlsPacer pacer_;  // TLS download records, sized to the connection's pace
  std::string noContent_;  // a 204's bytes up to the Connection field
  std::time_t noContentSecond_ = -1;
  bool over_ = false;
  bool head_ = false;     // the request being answered is a HEAD
  bool waiting_ = false;  // between requests, nothing of the next one read
  // The rate floor of the transfer under way, if any.
  bool transferring_ = false;
  std::uint64_t moved_ = 0;  // bytes moved since the last rate check
  steadyClock::time_point rateCheck_;
  // The request being answered, for the metrics and the access log.
  unsigned status_ = 0;  // 0 until an answer is chosen
  routeLabel route_ = routeLabel::other;
  std::uint64_t requestIn_ = 0;
  std::uint64_t requestOut_ = 0;
  steadyClock::time_point started_;
  std::chrono::system_clock::time_point startedWall_;
  std::string method_;  // filled only for the access log
  std::string target_;
};

}  // namespace kst::server::detail
