/*
 * Runs one described HTTP exchange as a coroutine and records head, body bytes, end and error in a
 * shared result. The task wraps the exchange in its scope and calls done() once that has returned,
 * whether it succeeded or not.
 */
#include "support/client_rig.hpp"

#include "runtime/scoped.hpp"
#include "speedtest/zeros.hpp"

namespace kst::testing {

namespace {

boost::asio::awaitable<error> exchangeBody(httpClient& c, call spec, std::shared_ptr<fetched> out) {
  const boost::urls::url u(boost::urls::parse_uri(spec.url).value());
  std::vector<header> headers;
  for (const auto& [name, value] : spec.headers) headers.push_back({name, value});
  // Lives in the coroutine's frame because the request only points to it while send is suspended.
  zeros body{spec.upload.value_or(0)};
  outgoingRequest req{.method = spec.method,
                      .url = u,
                      .headers = headers,
                      .body = spec.upload ? &body : nullptr,
                      .via = spec.via ? &*spec.via : nullptr};
  auto [head, err] = co_await c.send(req);
  out->head = head;
  if (err) co_return err;
  std::vector<std::byte> buf(spec.readSize);
  for (;;) {
    if (spec.stopAfter && out->bytes >= *spec.stopAfter) co_return error{};
    // (GCC 12 mishandles co_await inside a conditional expression.)
    bodyChunk chunk;
    if (spec.discard) {
      chunk = co_await c.discard(buf.size());
    } else {
      chunk = co_await c.read(buf);
    }
    if (chunk.err) co_return chunk.err;
    // With keep 65536 and 65000 bytes held, a chunk of 1000 adds 536 to the body, yet all 1000 to
    // the byte count.
    const auto keep = spec.discard ? 0 : std::min<std::size_t>(chunk.n, spec.keep - std::min(spec.keep, out->body.size()));
    out->body.append(reinterpret_cast<const char*>(buf.data()), keep);
    out->bytes += chunk.n;
    if (chunk.end) {
      out->ended = true;
      co_return error{};
    }
  }
}

}  // namespace

boost::asio::awaitable<void> exchangeTask(httpClient& c, scope sc, call spec, std::shared_ptr<fetched> out) {
  out->err = co_await underScope(sc, exchangeBody(c, std::move(spec), out));
  c.done();
}

}  // namespace kst::testing
