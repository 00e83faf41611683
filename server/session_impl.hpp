// The connection's request loop, written once for plain TCP and for TLS:
// it reads each request's header, asks the request plan what to answer and
// carries the answer out, while the progress watch decides when the
// connection has stalled. session_plain.cpp and session_tls.cpp instantiate
// it.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "forwarded_for.hpp"
#include "http_date.hpp"
#include "no_content_answer.hpp"
#include "page.hpp"
#include "progress_watch.hpp"
#include "request_plan.hpp"
#include "request_record.hpp"
#include "routes.hpp"
#include "responses.hpp"
#include "session.hpp"
#include "session_io.hpp"
#include "tcp_sending.hpp"
#include "tcpinfo_linux/tcpinfo.hpp"
#include "tls_pacer.hpp"

namespace kst::server::detail {

inline constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

inline progressLimits progressLimitsOf(const sessionSettings& s) {
  return {s.idleTimeout, s.requestTimeout, s.minRate, s.rateWindow};
}

// What a connection does once a request is answered.
enum class after { keep, close, drop };

template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
  static constexpr bool tls = isTls<Stream>;

 public:
  // `keep` holds what the stream refers to (its TLS context) until the end.
  session(Stream stream, connections::ticket ticket, const sessionSettings& settings,
          std::string peer, purpose why, std::shared_ptr<const void> keep = {})
      : keep_(std::move(keep)),
        stream_(std::move(stream)),
        watchdog_(stream_.get_executor()),
        ticket_(std::move(ticket)),
        settings_(settings),
        refused_(why == purpose::refuse),
        peer_(std::move(peer)),
        forwardedTrusted_(fromTrustedProxy(peer_, settings.trustedProxies)),
        progress_(progressLimitsOf(settings), refused_, steadyClock::now()),
        record_(settings.log, settings.metrics, peer_) {
    // A default flat_buffer reads 512 bytes a call.
    buffer_.reserve(readSize);
    // A client that stops reading holds no more than this of ours.
    limitUnsent(fd(), unsentBound);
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
      record_.begin();
      next = co_await answerRequest(first);
      record_.ended();
    }
    if (next == after::close) co_await closeGracefully();
    finish(false);
  }

  // Closes the connection when the progress watch says so. Progress moves
  // the deadline later without touching the timer, which merely looks again
  // when it fires; whatever brings the next check sooner wakes it
  // (watchSooner).
  task<void> watch([[maybe_unused]] std::shared_ptr<session> self) {
    while (!over_) {
      watchdog_.expires_at(progress_.nextCheck());
      co_await watchdog_.async_wait(token);
      if (over_) co_return;
      if (progress_.watchingDelivery()) countDelivered();
      if (progress_.check(steadyClock::now()) != progressWatch::verdict::keep) {
        // The pending operation of run() fails and it ends; nothing the
        // client left unread stays queued in the kernel.
        closeSocket(stream_, true);
        co_return;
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

  task<after> answerRequest(bool first) {
    head_ = false;
    if (!first) {
      // The whole header must arrive within the idle time: a header
      // trickled in a byte at a time is no progress.
      expectProgress();
      if (buffer_.size() == 0) {
        // Between requests with nothing of the next one here, the connection
        // may make room for a new one, until the first bytes arrive. The
        // header's own read takes them from the buffer: no extra call.
        waiting_ = true;
        ticket_.idle(true);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(readSize), token);
        waiting_ = false;
        if (ec) co_return after::drop;
        buffer_.commit(n);
        // The client has moved on from what it was sent before.
        progress_.watchDelivery(false, steadyClock::now());
      }
    }
    record_.arrived();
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
    if (!parseBuffered(buffer_, parser, ec, used)) {
      auto [readError, readUsed] = co_await readHeader(stream_, buffer_, parser);
      ec = readError;
      used += readUsed;
      // The header arrived in parts: what follows it is timed from now.
      expectProgress();
    }
    record_.received(used);
    // In an exchange from here: no longer a connection that may make room.
    ticket_.idle(false);
    const requestHead head = headOf(parser, ec);
    const requestPlan plan = planRequest(head, refused_, limits());
    if (!plan.malformed.empty() && settings_.log) settings_.log->malformedRequest(peer_, plan.malformed);
    if (plan.answer == answerKind::drop) co_return after::drop;
    head_ = plan.head;
    if (!ec) record_.named(head.method, head.target);
    if (!ec && forwardedTrusted_) {
      record_.forwardedFor(forwardedClientText(parser.get(), settings_.trustedProxies));
    }
    record_.routed(plan.route);
    switch (plan.answer) {
      case answerKind::status:
        // The browser page and its files are what no exchange answers.
        if (plan.status == http::status::not_found && settings_.page) {
          if (auto page = pageAnswer(head.method, originForm(head.target), settings_.basePath,
                                     plan.keepAlive)) {
            record_.servingPage();
            co_return co_await reply(std::move(*page));
          }
        }
        co_return co_await replyStatus(plan);
      case answerKind::noContent: {
        // Written without waiting, most often: nothing to time then.
        record_.answering(204);
        const auto answer = noContent_.bytes(date_, plan.keepAlive);
        const std::size_t n = writeNow(stream_, answer, ec);
        record_.sent(n);
        if (ec) co_return after::drop;
        if (n < asio::buffer_size(answer)) co_return co_await writeRest(answer, n, plan.keepAlive);
        co_return plan.keepAlive ? after::keep : after::close;
      }
      case answerKind::download:
        expectProgress();
        co_return co_await sendDownload(plan.bodyBytes, plan.keepAlive);
      case answerKind::upload:
        expectProgress();
        co_return co_await receiveUpload(plan);
      case answerKind::drop:
        break;
    }
    co_return after::drop;
  }

  task<after> receiveUpload(const requestPlan& plan) {
    if (plan.sendContinue) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(continueLine), token);
      record_.sent(n);
      if (ec) co_return after::drop;
    }
    const std::uint64_t size = plan.bodyBytes;
    // What came in with the header first, then the rest straight from the
    // stream into the buffer's spare room, never committed: nothing is kept,
    // and no read goes past the body into a next request.
    std::uint64_t received = std::min<std::uint64_t>(buffer_.size(), size);
    buffer_.consume(received);
    record_.received(received);
    beginTransfer();
    while (received < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, readSize));
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), token);
      record_.received(n);
      if (ec) co_return after::drop;
      received += n;
      progress_.moved(n, steadyClock::now());
    }
    progress_.transferEnds();
    co_return co_await reply(acknowledgement(received, plan.keepAlive));
  }

  task<after> sendDownload(std::uint64_t bytes, bool keepAlive) {
    auto header = downloadHeader(bytes, keepAlive);
    header.set(http::field::date, date_.now());
    http::response_serializer<http::empty_body> serializer(header);
    record_.answering(200);
    {
      auto [ec, n] = co_await http::async_write_header(stream_, serializer, token);
      record_.sent(n);
      if (ec) co_return after::drop;
    }
    if (head_) co_return keepAlive ? after::keep : after::close;
    // The body goes out in large slices of the one shared read-only buffer,
    // with no copy per request. Over TLS each write makes one record, of the
    // size the connection's pace calls for.
    const auto payload = settings_.payload;
    std::size_t most = payload.size();
    if constexpr (tls) pacer_.bodyStarts(fd(), steadyClock::now());
    // Progress is what the client acknowledges, from now on and after the
    // last byte left us, until its next request arrives; bytes the socket
    // took count only where the kernel tells nothing.
    const bool counted = countDelivered();
    progress_.watchDelivery(true, steadyClock::now());
    watchSooner();
    beginTransfer();
    for (std::uint64_t left = bytes; left > 0;) {
      if constexpr (tls) most = std::min(payload.size(), pacer_.nextRecord(fd(), steadyClock::now()));
      const auto slice = static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
      auto [ec, n] = co_await stream_.async_write_some(asio::buffer(payload.data(), slice), token);
      record_.sent(n);
      if (ec) co_return after::drop;
      left -= n;
      if (!counted) progress_.moved(n, steadyClock::now());
    }
    progress_.transferEnds();
    co_return keepAlive ? after::keep : after::close;
  }

  // `res` lives in this coroutine's frame until it is written. A HEAD
  // request gets the header alone, whatever the answer.
  task<after> reply(textResponse res) {
    expectProgress();
    res.set(http::field::date, date_.now());
    const bool keepAlive = res.keep_alive();
    record_.answering(res.result_int());
    boost::system::error_code ec;
    std::size_t n = 0;
    if (head_) {
      http::response_serializer<http::string_body> serializer(res);
      std::tie(ec, n) = co_await http::async_write_header(stream_, serializer, token);
    } else {
      std::tie(ec, n) = co_await http::async_write(stream_, res, token);
    }
    record_.sent(n);
    if (ec) co_return after::drop;
    co_return keepAlive ? after::keep : after::close;
  }

  // The plan's status answer, built here so that its message lives in this
  // coroutine's frame alone.
  task<after> replyStatus(const requestPlan& plan) {
    auto res = statusResponse(plan.status, plan.keepAlive, plan.allow);
    if (plan.retryAfter.count() > 0) {
      res.set(http::field::retry_after, std::to_string(plan.retryAfter.count()));
    }
    co_return co_await reply(std::move(res));
  }

  // The rest of an answer the socket did not take at once; `answer` refers
  // to bytes that outlive the write.
  task<after> writeRest(std::array<asio::const_buffer, 2> answer, std::size_t written,
                        bool keepAlive) {
    expectProgress();
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(answer);
    rest.consume(written);
    auto [ec, n] = co_await asio::async_write(stream_, rest, token);
    record_.sent(n);
    if (ec) co_return after::drop;
    co_return keepAlive ? after::keep : after::close;
  }

  // Closing with unread bytes makes the kernel reset the connection: read
  // until the client closes too, within bounds of bytes and time.
  task<void> closeGracefully() {
    progress_.watchDelivery(false, steadyClock::now());
    progress_.expectWithin(std::min(settings_.idleTimeout, lingerTime), steadyClock::now());
    watchSooner();
    co_await shutDownAndDrain(stream_, buffer_);
  }

  planLimits limits() const {
    return {settings_.basePath, settings_.maxDownload, settings_.maxUpload, settings_.retryAfter};
  }

  void expectProgress() { progress_.expectProgress(steadyClock::now()); }

  int fd() { return stream_.lowest_layer().native_handle(); }

  // Hands the progress watch what the client has acknowledged so far;
  // false when the kernel does not tell.
  bool countDelivered() {
    const auto [acked, known] = bytesAcked(fd());
    if (known) progress_.delivered(acked, steadyClock::now());
    return known;
  }

  // Starts holding a body or download to the minimum rate.
  void beginTransfer() {
    if (progress_.transferStarts(steadyClock::now())) watchSooner();
  }

  // The watchdog may sleep until a later time than the next check: wake it
  // to look again.
  void watchSooner() {
    if (progress_.nextCheck() < watchdog_.expiry()) watchdog_.cancel();
  }

  // The service stops or evicts the connection: a connection between
  // requests has nothing in flight and closes normally.
  void stop() { finish(!waiting_); }

  // Ends the connection; on the strand, from run() or when the service stops.
  void finish(bool abortive) {
    over_ = true;
    watchdog_.cancel();
    closeSocket(stream_, abortive);
  }

  std::shared_ptr<const void> keep_;  // outlives the stream
  Stream stream_;
  timer watchdog_;
  connections::ticket ticket_;
  const sessionSettings& settings_;
  const bool refused_;  // admitted only to be told 503
  const std::string peer_;
  // A trusted reverse proxy's Forwarded or X-Forwarded-For names the client.
  const bool forwardedTrusted_;
  progressWatch progress_;
  requestRecord record_;  // the request being answered
  beast::flat_buffer buffer_;
  headerArena arena_;  // outlives the parser that allocates from it
  std::optional<requestParser> parser_;  // the request being answered
  httpDate date_;
  noContentAnswer noContent_;
  tlsPacer pacer_;  // TLS download records, sized to the connection's pace
  bool over_ = false;
  bool head_ = false;     // the request being answered is a HEAD
  bool waiting_ = false;  // between requests, nothing of the next one read
};

}  // namespace kst::server::detail
