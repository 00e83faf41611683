// One exchange with the service, and the two ways of reading its answer.
#include <array>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "speedtest/acknowledgement.hpp"
#include "speedtest/download_window.hpp"
#include "speedtest/exchange_errors.hpp"
#include "http/client.hpp"
#include "runtime/scoped.hpp"
#include "speedtest/service_route.hpp"
#include "speedtest/upload_credit.hpp"
#include "speedtest/worker.hpp"
#include "speedtest/zeros.hpp"

namespace kst {

namespace asio = boost::asio;

namespace {

constexpr std::string_view userAgent = "Kestrix-Speedtest/1.0 (+https://kestrix-speedtest.example)";
constexpr std::size_t acknowledgementLimit = 4096;
// What an acknowledgement may take on the wire, chunked framing included:
// its 4,096 bytes fit even in chunks of one byte (6 bytes each on the wire);
// a service that pads a few bytes with extensions or trailers is cut off.
constexpr std::uint64_t acknowledgementWireLimit = 8 * acknowledgementLimit;

// The most bytes one read of a download body takes: between two looks at
// the window's clock. Over TLS a read takes at most one record whatever
// this is; it also bounds what a connection waiting for more may ask the
// kernel to gather first (see http/low_water.hpp), and without TLS how much
// one recv may discard.
constexpr std::size_t downloadReadSize = 256 * 1024;

// Takes a download body in reads of at most downloadReadSize bytes, counted
// and dropped (nobody looks at them); while measuring, counts the bytes that
// arrive before the shared window closes. Bytes the kernel was still holding
// for a read that the window's closing cut had arrived before the cut: they
// count too.
asio::awaitable<error> receive(worker& w, std::int64_t size, bool measuring) {
  std::int64_t total = 0;
  for (;;) {
    const bodyChunk chunk = co_await w.client->discard(downloadReadSize);
    if (chunk.n > 0) {
      const auto n = static_cast<std::int64_t>(chunk.n);
      if (measuring) {
        if (!chunk.held && !w.win->countsAt(clock::now())) co_return errWindowClosed;
        w.counters.bytes.fetch_add(n, std::memory_order_relaxed);
      }
      total += n;
    }
    if (chunk.end) co_return total == size ? error{} : errIncompleteDownload;
    if (chunk.err) co_return chunk.err;
  }
}

// Reads an upload's acknowledgement and checks that it names the whole size.
asio::awaitable<error> acknowledge(worker& w, std::int64_t size, bool measuring) {
  // One byte over the limit tells an over-long body from one that fits.
  std::array<std::byte, acknowledgementLimit + 1> body{};
  std::size_t got = 0;
  w.client->limitBody(acknowledgementWireLimit);
  for (;;) {
    const bodyChunk chunk = co_await w.client->read(std::span(body).subspan(got));
    got += chunk.n;
    if (chunk.err) co_return chunk.err;
    if (chunk.end || got == body.size()) break;
  }
  if (got > acknowledgementLimit) co_return errInvalidAcknowledgement;
  const auto ack = parseAcknowledgement(std::string_view(reinterpret_cast<const char*>(body.data()), got));
  if (!ack) co_return errInvalidAcknowledgement;
  if (!ack->acceptedBytes || *ack->acceptedBytes != size) co_return errIncompleteAcknowledgement;
  if (measuring) {
    w.pending = size;
    w.counters.acked += size;
  }
  co_return error{};
}

struct exchangeState {
  bool gotStatus = false;
  timePoint start{};
};

asio::awaitable<error> exchange(worker& w, const outgoingRequest& req, mode kind, std::int64_t size, bool measuring,
                                exchangeState& st) {
  st.start = clock::now();
  auto [head, err] = co_await w.client->send(req);
  if (err) co_return err;
  const unsigned expected = kind == modeProbe ? 204 : 200;
  if (head.status != expected) co_return unexpectedResponse(head.statusText);
  // The previous upload's size counts only now that the same connection has
  // carried another exchange to its expected status.
  w.counters.bytes.fetch_add(takeCredit(w.pending, head.reused), std::memory_order_relaxed);
  st.gotStatus = true;
  if (kind == modeDown) co_return co_await receive(w, size, measuring);
  if (kind == modeUp) co_return co_await acknowledge(w, size, measuring);
  co_return error{};
}

}  // namespace

asio::awaitable<std::pair<duration, error>> doExchange(worker& w, scope sc, mode kind, std::int64_t size,
                                                       bool measuring) {
  std::string_view path = "/latency";
  std::string query;
  std::string_view method = "GET";
  std::optional<zeros> body;
  switch (kind) {
    case modeDown:
      path = "/down";
      query = "bytes=" + std::to_string(size);
      break;
    case modeUp:
      method = "POST";
      path = "/upload";
      body = zeros{size};
      break;
    default:
      break;
  }
  const serviceRoute& service = *w.route;
  if (!service.base) co_return std::pair{duration{0}, errInvalidRequestUrl};
  const boost::urls::url url = requestUrl(*service.base, path, query);

  const std::array<header, 4> headers{{
      {"User-Agent", userAgent},
      {"Accept-Encoding", "identity"},
      {"Content-Type", "application/octet-stream"},
      {"X-Speedtest-Phase", measuring ? "measure" : "warmup"},
  }};
  const outgoingRequest req{method, url, headers, body ? &*body : nullptr, &service.to};

  exchangeState st;
  const error err = co_await underScope(sc, exchange(w, req, kind, size, measuring, st));
  const duration took = st.gotStatus ? clock::now() - st.start : duration{0};
  // Whatever happened, the body is finished with: the client keeps the
  // connection only when the exchange ended cleanly.
  w.client->done();
  co_return std::pair{took, err};
}

}  // namespace kst
