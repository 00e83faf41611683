#include "response_checks.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "speedtest/http/response_reader_io.hpp"

namespace kst::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace test = boost::beast::test;

struct outcome {
  unsigned status = 0;
  bool headOk = false;
  bool ended = false;
  bool failed = false;
  bool reusable = false;
  std::string body;
};

asio::awaitable<outcome> readAll(test::stream& s, std::size_t askSize) {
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
    o.body.append(reinterpret_cast<const char*>(buf.data()), chunk.n);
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

  asio::io_context ioc;
  test::stream s(ioc);
  test::stream peer(ioc);
  s.connect(peer);
  s.read_size(readSize);
  peer.write_some(asio::buffer(input.data(), input.size()));
  peer.close();

  std::optional<outcome> got;
  std::exception_ptr thrown;
  asio::co_spawn(ioc, readAll(s, askSize), [&](std::exception_ptr e, outcome o) {
    thrown = e;
    got = std::move(o);
  });
  ioc.run_for(std::chrono::seconds(5));
  if (thrown) return "response reading threw";
  if (!got) return "response reading did not end within 5 s of the close";
  if (got->headOk && !got->ended && !got->failed) return "response reading stopped without an end or an error";

  const framed whole = frameWhole(input);
  if (got->ended && !got->failed) {
    if (whole.complete && whole.status != got->status) return "response status differs from Beast's framing";
    if (whole.complete && !whole.switched && whole.body != got->body) return "response body differs from Beast's framing";
  }
  if (got->reusable && !(got->ended && !got->failed)) return "a connection reusable after a failed response";
  return {};
}

}  // namespace kst::fuzz
