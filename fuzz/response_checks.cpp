#include "response_checks.hpp"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/response_reader_io.hpp"
#ifdef KST_HEAP_METER
#include "heap_meter.hpp"
#endif

namespace kst::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace test = boost::beast::test;

// The most heap one response may cost the reader, however hostile: its read
// buffer; the head, at most 8 KiB of text (Beast's header limit, status line
// included), which Beast keeps as one node per field beside the text, so
// that a head of the shortest fields ("a:" CRLF, four bytes each) costs a
// node per four bytes; a little more for the rest of its state. Chunked
// framing is checked as it passes and keeps nothing; interim answers are
// forgotten before the next head is read. Coroutine frames and operations
// come from Asio's own allocator, outside the count: their size is the
// code's, not the response's.
constexpr std::int64_t readerHeapBound = 64 * 1024      // read buffer
                                         + 8 * 1024      // head text
                                         + 8 * 1024 / 4  // fields at most
                                               * 80      // a field's node, allocator's rounding included
                                         + 4 * 1024;     // the rest

struct outcome {
  unsigned status = 0;
  bool headOk = false;
  bool ended = false;
  bool failed = false;
  bool reusable = false;
  std::size_t bodySize = 0;
  bool bodyAsExpected = true;  // every byte handed over is the expected one
};

// Reads one response. The body is compared as it comes against `expected`
// rather than kept, so that the heap the reading holds is the reader's own.
asio::awaitable<outcome> readAll(test::stream& s, std::size_t askSize, const std::string& expected) {
  responseReader reader;
  outcome o;
  auto [head, err] = co_await reader.readHead(s);
  if (err) {
    o.failed = true;
    co_return o;
  }
  o.headOk = true;
  o.status = head.status;
  std::vector<std::byte> buf(askSize);
  // Each read gives a byte or ends the response, so the input bounds this;
  // the count only stops a reader that does neither.
  for (int i = 0; i < 1'000'000; ++i) {
    const auto chunk = co_await reader.readBody(s, buf);
    if (chunk.err) {
      o.failed = true;
      break;
    }
    if (chunk.end) {
      o.ended = true;
      break;
    }
    if (chunk.n == 0) break;  // neither: caught below as no end
    const std::string_view piece(reinterpret_cast<const char*>(buf.data()), chunk.n);
    if (o.bodySize + chunk.n > expected.size() || expected.compare(o.bodySize, chunk.n, piece) != 0) {
      o.bodyAsExpected = false;
    }
    o.bodySize += chunk.n;
  }
  o.reusable = reader.reusable();
  co_return o;
}

// Beast's own reading of the whole input: the first final response.
struct framed {
  bool complete = false;
  unsigned status = 0;
  std::string body;
  bool switched = false;  // 101: the body is not Beast's to frame
};

framed frameWhole(std::string_view input) {
  framed f;
  for (int interim = 0; interim < 64 && !input.empty(); ++interim) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.header_limit(8 * 1024);
    p.eager(true);
    boost::system::error_code ec;
    auto used = p.put(asio::buffer(input.data(), input.size()), ec);
    if (!ec && !p.is_done() && p.is_header_done()) {
      // Delimited by the close: the end of the input ends it.
      p.put_eof(ec);
      if (ec) return f;
    }
    if (ec || !p.is_done()) return f;
    const unsigned status = p.get().result_int();
    // 101 ends HTTP on the connection: nothing after it is a response.
    if (status == 101) {
      f.complete = true;
      f.status = status;
      f.switched = true;
      return f;
    }
    if (status >= 100 && status < 200) {
      input.remove_prefix(used);
      continue;
    }
    f.complete = true;
    f.status = status;
    f.body = p.get().body();
    return f;
  }
  return f;
}

}  // namespace

std::string checkResponseReading(std::string_view data) {
  if (data.size() < 2) return {};
  const std::size_t readSize = static_cast<unsigned char>(data[0]) + 1u;
  const std::size_t askSize = static_cast<unsigned char>(data[1]) + 1u;
  const std::string_view input = data.substr(2, 64 * 1024);
  const framed whole = frameWhole(input);

  asio::io_context ioc;
  test::stream s(ioc);
  test::stream peer(ioc);
  s.connect(peer);
  s.read_size(readSize);
  peer.write_some(asio::buffer(input.data(), input.size()));
  peer.close();

  std::optional<outcome> got;
  std::exception_ptr thrown;
  std::int64_t held = 0;
  {
#ifdef KST_HEAP_METER
    const heapMeter meter;
#endif
    asio::co_spawn(ioc, readAll(s, askSize, whole.body), [&](std::exception_ptr e, outcome o) {
      thrown = e;
      got = std::move(o);
    });
    ioc.run_for(std::chrono::seconds(5));
#ifdef KST_HEAP_METER
    held = meter.peak();
#endif
  }
  if (held > readerHeapBound) {
    return "response reading held " + std::to_string(held) + " bytes of heap, more than its bound of " +
           std::to_string(readerHeapBound);
  }
  if (thrown) return "response reading threw";
  if (!got) return "response reading did not end within 5 s of the close";
  if (got->headOk && !got->ended && !got->failed) return "response reading stopped without an end or an error";

  if (got->ended && !got->failed) {
    if (whole.complete && whole.status != got->status) return "response status differs from Beast's framing";
    if (whole.complete && !whole.switched && (!got->bodyAsExpected || got->bodySize != whole.body.size())) {
      return "response body differs from Beast's framing";
    }
  }
  if (got->reusable && !(got->ended && !got->failed)) return "a connection reusable after a failed response";
  return {};
}

}  // namespace kst::fuzz
