// The client's reading of responses and writing of requests, in memory over
// Beast's test stream: no sockets, no sleeps. Every case runs with its input
// whole, split into one-byte reads and read through a tiny buffer, each also
// with the body dropped (counted only) instead of read, and again with each
// read or write point failing in turn; a failure must surface as a clean
// error that leaves nothing to reuse.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/_experimental/test/error.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/url/parse.hpp>

#include "http/client_errors.hpp"
#include "http/request_head.hpp"
#include "http/request_writer.hpp"
#include "http/response_reader_io.hpp"
#include "http/route.hpp"
#include "support/client_rig.hpp"
#include "support/waiting.hpp"

namespace kst {
namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;

// Runs `a` on `ioc` until it completes; empty when it is still waiting for
// input that will never come (a reader asking past the end of its framing).
template <class T>
void spawnInto(asio::io_context& ioc, asio::awaitable<T> a, std::optional<T>& out) {
  asio::co_spawn(ioc, std::move(a), [&ioc, &out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
    ioc.stop();
  });
}

void runBounded(asio::io_context& ioc) {
  // Bounds a faulty reader's wait; a correct one never comes near it.
  ioc.run_for(testing::scaled(std::chrono::seconds(5)));
}

template <class T>
std::optional<T> complete(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  spawnInto(ioc, std::move(a), out);
  runBounded(ioc);
  return out;
}

// The text of an injected failure, as the client words a system's reason.
std::string injectedReason() {
  std::string r = boost::system::error_code(test::error::test_failure).message();
  r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

// ---------------------------------------------------------------------------
// Reading responses

struct readOutcome {
  responseHead head;
  std::string body;
  bool ended = false;
  error err;
  bool reusable = false;
  error after;  // what a further read answers once the response ended or failed
};

// Reads a whole response as the client's callers do, through `bufSize`-byte
// reads, stopping early once `stopAfter` body bytes came. A dropped body
// comes back as that many NUL bytes.
asio::awaitable<readOutcome> readResponse(test::stream& s, std::size_t bufSize, std::optional<std::size_t> stopAfter,
                                          std::optional<std::uint64_t> limit, bool drops) {
  responseReader reader;
  readOutcome o;
  auto [head, herr] = co_await reader.readHead(s);
  if (limit) reader.limitBody(*limit);
  o.head = head;
  o.err = herr;
  std::vector<std::byte> buf(bufSize);
  // Every read hands over a byte or ends the response, so the input's length
  // bounds the loop; the bound only stops a faulty reader.
  for (int i = 0; !o.err && i < 100000; ++i) {
    if (stopAfter && o.body.size() >= *stopAfter) break;
    // (GCC 12 mishandles co_await inside a conditional expression.)
    bodyChunk chunk;
    if (drops) {
      chunk = co_await reader.dropBody(s, bufSize);
    } else {
      chunk = co_await reader.readBody(s, buf);
    }
    if (chunk.err) {
      o.err = chunk.err;
    } else if (chunk.end) {
      o.ended = true;
      break;
    } else if (drops) {
      EXPECT_LE(chunk.n, bufSize);
      o.body.append(chunk.n, '\0');
    } else {
      o.body.append(reinterpret_cast<const char*>(buf.data()), chunk.n);
    }
  }
  o.reusable = reader.reusable();
  if (o.ended || o.err) o.after = (co_await reader.readBody(s, buf)).err;
  co_return o;
}

enum class peer { staysOpen, closes };

struct responseCase {
  const char* name;
  std::string input;
  peer then;
  std::string statusText;  // empty when the head fails
  std::string body;        // what arrives before the end or the error
  bool reusable;
  const error* is = nullptr;  // the error, when it is a value of the catalogue
  std::string says{};         // or its text
  std::optional<std::size_t> stopAfter{};
  bool trailing = false;  // bytes follow the framed body: seen only when they arrive with it
  std::optional<std::uint64_t> limit{};  // the body's bound on the wire (limitBody)
};

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string tenBytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";

std::string interims(int n) {
  std::string heads;
  for (int i = 0; i < n; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
  return heads;
}

const std::vector<responseCase>& responseCases() {
  static const std::vector<responseCase> cases{
      // The status line and headers.
      {"length as framed", tenBytes, peer::staysOpen, "200 OK", "0123456789", true},
      {"empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", peer::staysOpen, "200 ", "ok", true},
      {"reason phrase of its own", "HTTP/1.1 404 Not Here\r\nContent-Length: 0\r\n\r\n", peer::staysOpen,
       "404 Not Here", "", true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", peer::staysOpen, "204 No Content", "", true},
      {"interim answers passed over", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + tenBytes,
       peer::staysOpen, "200 OK", "0123456789", true},
      {"as many interim answers as allowed", interims(responseReader::interimLimit) + tenBytes, peer::staysOpen,
       "200 OK", "0123456789", true},
      {"one interim answer too many", interims(responseReader::interimLimit + 1) + tenBytes, peer::staysOpen, "", "",
       false, &errTooManyInterim},
      {"redirect handed back", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       peer::staysOpen, "302 Found", "", true},
      // Chunks.
      {"chunked", chunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", peer::staysOpen, "200 OK", "hello world",
       true},
      {"chunked, the last chunk alone", chunkedHead + "0\r\n\r\n", peer::staysOpen, "200 OK", "", true, nullptr, "",
       {}, false},
      {"chunked with extensions and a trailer", chunkedHead + "5;x=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       peer::staysOpen, "200 OK", "hello", true},
      {"chunked, quoted extensions and upper-case sizes",
       chunkedHead + "A;a=\"x;y \\\"z\";b\r\n0123456789\r\n0;end\r\n\r\n", peer::staysOpen, "200 OK", "0123456789",
       true},
      // The bounds on framing: a size line of 4 KiB fits, one byte more does not;
      // neither may digits or trailers go on for ever.
      {"chunk size line of 4 KiB", chunkedHead + "2;" + std::string(4092, 'x') + "\r\nok\r\n0\r\n\r\n",
       peer::staysOpen, "200 OK", "ok", true},
      {"chunk extension past 4 KiB", chunkedHead + "2;" + std::string(4093, 'x') + "\r\nok\r\n0\r\n\r\n",
       peer::staysOpen, "200 OK", "", false, &errChunkLineTooLong},
      {"chunk size digits past 4 KiB", chunkedHead + std::string(5000, '0') + "2\r\nok\r\n0\r\n\r\n", peer::staysOpen,
       "200 OK", "", false, &errChunkLineTooLong},
      {"trailers past 8 KiB", chunkedHead + "2\r\nok\r\n0\r\nX-Pad: " + std::string(9000, 't') + "\r\n\r\n",
       peer::staysOpen, "200 OK", "ok", false, &errTrailerTooLong},
      {"many trailers past 8 KiB", chunkedHead + "0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 1100; ++i) t += "X-T: 1\r\n";
         return t + "\r\n";
       }(),
       peer::staysOpen, "200 OK", "", false, &errTrailerTooLong},
      // Broken framing.
      {"chunk size past 64 bits", chunkedHead + "10000000000000000\r\n", peer::staysOpen, "200 OK", "", false, nullptr,
       "read response body: bad chunk"},
      {"chunk size without digits", chunkedHead + ";x\r\n", peer::staysOpen, "200 OK", "", false, nullptr,
       "read response body: bad chunk"},
      {"bare LF after a chunk size", chunkedHead + "2\nok\r\n0\r\n\r\n", peer::staysOpen, "200 OK", "", false, nullptr,
       "read response body: bad chunk"},
      {"chunk data longer than its size", chunkedHead + "2\r\nokX\r\n0\r\n\r\n", peer::staysOpen, "200 OK", "ok", false,
       nullptr, "read response body: bad chunk"},
      {"folded trailer", chunkedHead + "0\r\nX-A: 1\r\n  2\r\n\r\n", peer::staysOpen, "200 OK", "", false, nullptr,
       "read response body: bad chunk"},
      {"closed inside the trailers", chunkedHead + "2\r\nok\r\n0\r\nX-A: 1\r\n", peer::closes, "200 OK", "ok", false,
       &errBodyCutShort},
      // A bound on the body as it comes over the wire, framing included.
      {"body within its wire bound", chunkedHead + "5\r\nhello\r\n0\r\n\r\n", peer::staysOpen, "200 OK", "hello", true,
       nullptr, "", {}, false, 15},
      {"framing past the body's wire bound", chunkedHead + "1;" + std::string(100, 'e') + "\r\nh\r\n0\r\n\r\n",
       peer::staysOpen, "200 OK", "", false, &errBodyTooLong, "", {}, false, 64},
      {"one-byte chunks past the body's wire bound", chunkedHead + [] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += "1\r\nx\r\n";
         return t + "0\r\n\r\n";
       }(),
       peer::staysOpen, "200 OK", std::string(11, 'x'), false, &errBodyTooLong, "", {}, false, 64},
      // Until the close.
      {"delimited by the close", "HTTP/1.1 200 OK\r\n\r\nuntil the close", peer::closes, "200 OK", "until the close",
       false},
      {"HTTP/1.0, delimited by the close", "HTTP/1.0 200 OK\r\n\r\nold style", peer::closes, "200 OK", "old style",
       false},
      // Keep-alive decisions; the peer keeps these open: the reader alone decides.
      {"HTTP/1.0 asking to keep alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       peer::staysOpen, "200 OK", "ok", true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", peer::staysOpen, "200 OK", "ok", false},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", peer::staysOpen,
       "200 OK", "ok", false},
      // Larger than one read into the caller's buffer, whole or split.
      {"body not read to its end", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
       peer::staysOpen, "200 OK", std::string(100000, 'x'), false, nullptr, "", 1},
      {"bytes after the framed body", tenBytes + "EXTRA", peer::staysOpen, "200 OK", "0123456789", false, nullptr, "",
       {}, true},
      {"bytes after the last chunk", chunkedHead + "2\r\nok\r\n0\r\n\r\nEXTRA", peer::staysOpen, "200 OK", "ok", false,
       nullptr, "", {}, true},
      // Broken off.
      {"fewer than framed, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345678", peer::closes,
       "200 OK", "012345678", false, &errBodyCutShort},
      {"chunked, broken off", chunkedHead + "5\r\nhello\r\n6\r\n wo", peer::closes, "200 OK", "hello wo", false,
       &errBodyCutShort},
      {"closed before the last chunk", chunkedHead + "5\r\nhello\r\n", peer::closes, "200 OK", "hello", false,
       &errBodyCutShort},
      {"head broken off", "HTTP/1.1 200 OK\r\nContent-Le", peer::closes, "", "", false, nullptr,
       "read response header: partial message"},
      {"closed before any answer", "", peer::closes, "", "", false, nullptr, "read response header: end of stream"},
      {"head over 8 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", peer::staysOpen, "", "",
       false, nullptr, "read response header: header limit exceeded"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", peer::staysOpen, "", "", false, nullptr,
       "read response header: bad version"},
  };
  return cases;
}

// How the input reaches the reader.
struct delivery {
  const char* name;
  std::size_t readSize;  // the most bytes one read of the stream gives
  std::size_t bufSize;   // the caller's body buffer, or the most bytes one drop takes
  bool drops = false;    // the body is dropped, not read
};

const std::vector<delivery> deliveries{
    {"whole", 1 << 20, 65536},
    {"one byte a read", 1, 65536},
    {"three-byte body buffer", 1 << 20, 3},
    {"whole, dropped", 1 << 20, 65536, true},
    {"one byte a read, dropped", 1, 65536, true},
    {"dropped three bytes at a time", 1 << 20, 3, true},
};

// What a body comes back as through `d`: dropped bytes as NULs.
std::string asDelivered(std::string_view body, const delivery& d) {
  return d.drops ? std::string(body.size(), '\0') : std::string(body);
}

test::stream streamFor(asio::io_context& ioc, test::fail_count* fc, const responseCase& c, const delivery& d) {
  test::stream s = fc ? test::stream(ioc, *fc, c.input) : test::stream(ioc, c.input);
  s.read_size(d.readSize);
  if (c.then == peer::closes) s.close_remote();
  return s;
}

void expectAsFramed(const readOutcome& got, const responseCase& c, const delivery& d) {
  EXPECT_EQ(got.head.statusText, c.statusText);
  const std::string body = asDelivered(c.body, d);
  if (c.stopAfter) {
    EXPECT_GE(got.body.size(), *c.stopAfter);
    EXPECT_TRUE(body.starts_with(got.body)) << got.body;
  } else {
    EXPECT_EQ(got.body, body);
  }
  if (c.is) {
    EXPECT_TRUE(got.err.is(*c.is)) << got.err.message();
  } else if (!c.says.empty()) {
    EXPECT_EQ(got.err.message(), c.says);
  } else {
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.ended, !c.stopAfter);
  }
  // Bytes after the body are noticed here only when they came with it;
  // otherwise the idle connection's check sees them before the next request.
  if (!c.trailing || d.readSize > c.input.size()) {
    EXPECT_EQ(got.reusable, c.reusable);
  }
  // Once ended, the response stays ended; once failed, it stays failed.
  if (got.ended) {
    EXPECT_FALSE(got.after) << got.after.message();
  }
  if (got.err) {
    EXPECT_TRUE(got.after.is(errResponseFailed)) << got.after.message();
  }
}

TEST(ResponseReader, ReadsEachFramingAndDecidesReuseHoweverTheInputIsSplit) {
  for (const auto& d : deliveries) {
    for (const auto& c : responseCases()) {
      SCOPED_TRACE(std::string(c.name) + ", " + d.name);
      asio::io_context ioc;
      auto s = streamFor(ioc, nullptr, c, d);
      const auto got = complete(ioc, readResponse(s, d.bufSize, c.stopAfter, c.limit, d.drops));
      ASSERT_TRUE(got) << "the reader waits past the end of its framing";
      expectAsFramed(*got, c, d);
    }
  }
}

// The input in two parts, split at every byte: the second part arrives only
// after the reader waited for more.
TEST(ResponseReader, ReadsTheSameWhereverTheInputIsCutInTwo) {
  for (const delivery split : {delivery{"cut in two", 0, 65536}, delivery{"cut in two, dropped", 0, 65536, true}}) {
    for (const auto& c : responseCases()) {
      if (c.input.size() > 1024) continue;
      for (std::size_t at = 0; at <= c.input.size(); ++at) {
        SCOPED_TRACE(std::string(c.name) + ", " + split.name + " after " + std::to_string(at) + " bytes");
        asio::io_context ioc;
        test::stream s(ioc);
        test::stream feed(ioc);
        s.connect(feed);
        const auto send = [&](std::string_view part) {
          if (part.empty()) return;
          boost::system::error_code ec;
          EXPECT_EQ(feed.write_some(asio::buffer(part.data(), part.size()), ec), part.size());
          EXPECT_FALSE(ec) << ec.message();
        };
        std::optional<readOutcome> got;
        send(std::string_view(c.input).substr(0, at));
        spawnInto(ioc, readResponse(s, split.bufSize, c.stopAfter, c.limit, split.drops), got);
        ioc.poll();
        send(std::string_view(c.input).substr(at));
        if (c.then == peer::closes) feed.close();
        if (!got) runBounded(ioc);
        ASSERT_TRUE(got) << "the reader waits past the end of its framing";
        expectAsFramed(*got, c, split);
      }
    }
  }
}

// Fails the first read, then the second, and so on until the response reads
// through untouched: each failure must come back as the reader's error, with
// only a prefix of the body handed over and the connection not reusable.
TEST(ResponseReader, EveryFailedReadIsACleanError) {
  const std::string reason = injectedReason();
  for (const auto& d : deliveries) {
    for (const auto& c : responseCases()) {
      // One-byte reads of a 9 KB head would fail each of 9,000 points in turn.
      if (c.input.size() > 1024 && d.readSize == 1) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + d.name);
      std::size_t n = 0;
      for (; n < 2000; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " fails");
        test::fail_count fc(n);
        asio::io_context ioc;
        auto s = streamFor(ioc, &fc, c, d);
        const auto got = complete(ioc, readResponse(s, d.bufSize, c.stopAfter, c.limit, d.drops));
        ASSERT_TRUE(got) << "the reader waits past the end of its framing";
        const std::string said = got->err.message();
        const bool injected = said.ends_with(reason);
        if (!injected) {
          expectAsFramed(*got, c, d);  // n is past the last read: the response went through
          break;
        }
        EXPECT_TRUE(said == "read response header: " + reason || said == "read response body: " + reason) << said;
        EXPECT_TRUE(asDelivered(c.body, d).starts_with(got->body)) << got->body;
        EXPECT_FALSE(got->ended);
        EXPECT_FALSE(got->reusable);
        EXPECT_TRUE(got->after.is(errResponseFailed)) << got->after.message();
      }
      EXPECT_LT(n, 2000u);
    }
  }
}

TEST(ResponseReader, AnswersBeforeAnyResponse) {
  asio::io_context ioc;
  test::stream s(ioc);
  responseReader reader;
  std::byte b{};
  auto read = [&]() -> asio::awaitable<bodyChunk> { co_return co_await reader.readBody(s, {&b, 1}); };
  const auto got = complete(ioc, read());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->err.is(errNoResponse)) << got->err.message();
  EXPECT_FALSE(reader.reusable());
}

// ---------------------------------------------------------------------------
// Writing requests

// A body of a repeating pattern, handed out in the slices asked for; it
// records what it handed out so a test can tell whether writing went on
// after a failure.
class patternBody final : public requestBody {
 public:
  explicit patternBody(std::size_t size) {
    bytes_.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<std::byte>('a' + i % 26);
  }
  std::int64_t left() const noexcept override { return static_cast<std::int64_t>(bytes_.size() - taken_); }
  std::span<const std::byte> take(std::size_t max) noexcept override {
    const std::size_t n = std::min(max, bytes_.size() - taken_);
    const std::span<const std::byte> slice(bytes_.data() + taken_, n);
    taken_ += n;
    return slice;
  }
  std::size_t taken() const { return taken_; }
  std::string text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t taken_ = 0;
};

route routeOf(const std::string& url, const std::string& proxy) {
  auto [r, err] = routeFor(boost::urls::parse_uri(url).value(), proxy.empty() ? proxyFunc{} : testing::alwaysVia(proxy));
  EXPECT_FALSE(err) << url << ": " << err.message();
  return r;
}

struct requestCase {
  const char* name;
  std::string method;
  std::string url;
  std::string proxy;
  std::vector<header> headers;
  std::optional<std::size_t> body;  // bytes of a patternBody
  std::string head;
};

const std::vector<header> given{{"User-Agent", "ua"}, {"X-Speedtest-Phase", "measure"}};

const std::vector<requestCase> requestCases{
    {"origin form", "GET", "http://svc.example:8080/base/down?bytes=65536#frag", "", given, {},
     "GET /base/down?bytes=65536 HTTP/1.1\r\nHost: svc.example:8080\r\nUser-Agent: ua\r\n"
     "X-Speedtest-Phase: measure\r\n\r\n"},
    {"empty path", "GET", "http://svc.example", "", {}, {}, "GET / HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
    {"empty upload", "POST", "https://svc.example/upload", "", {}, 0,
     "POST /upload HTTP/1.1\r\nHost: svc.example\r\nContent-Length: 0\r\n\r\n"},
    {"upload of several slices", "POST", "http://svc.example/upload", "", given, 200000,
     "POST /upload HTTP/1.1\r\nHost: svc.example\r\nUser-Agent: ua\r\nX-Speedtest-Phase: measure\r\n"
     "Content-Length: 200000\r\n\r\n"},
    {"absolute form for a proxy", "GET", "http://user:pw@svc.example/latency", "http://a:b@proxy.example", {}, {},
     "GET http://svc.example/latency HTTP/1.1\r\nHost: svc.example\r\nProxy-Authorization: Basic YTpi\r\n\r\n"},
    {"origin form inside a tunnel", "GET", "https://svc.example/latency", "http://a:b@proxy.example", {}, {},
     "GET /latency HTTP/1.1\r\nHost: svc.example\r\n\r\n"},
    {"the caller's Host replaces ours", "GET", "http://svc.example/x", "", {{"host", "elsewhere.example"}}, {},
     "GET /x HTTP/1.1\r\nhost: elsewhere.example\r\n\r\n"},
    {"the caller's Content-Length replaces ours", "POST", "http://svc.example/up", "", {{"content-length", "5"}}, 5,
     "POST /up HTTP/1.1\r\nHost: svc.example\r\ncontent-length: 5\r\n\r\n"},
    {"the caller's Proxy-Authorization replaces ours", "GET", "http://svc.example/x", "http://a:b@proxy.example",
     {{"Proxy-Authorization", "Bearer t"}}, {},
     "GET http://svc.example/x HTTP/1.1\r\nHost: svc.example\r\nProxy-Authorization: Bearer t\r\n\r\n"},
};

struct writeOutcome {
  boost::system::error_code ec;
  std::string wire;  // what reached the peer
};

writeOutcome writeOver(const requestCase& c, patternBody* body, test::fail_count* fc, std::size_t writeSize) {
  asio::io_context ioc;
  test::stream out = fc ? test::stream(ioc, *fc) : test::stream(ioc);
  test::stream in(ioc);
  out.connect(in);
  out.write_size(writeSize);
  const auto u = boost::urls::parse_uri(c.url).value();
  std::optional<std::uint64_t> length;
  if (body) length = static_cast<std::uint64_t>(body->left());
  const std::string head = requestHead(c.method, u, c.headers, routeOf(c.url, c.proxy), length);
  const auto ec = complete(ioc, writeRequest(out, head, body));
  EXPECT_TRUE(ec);
  return {ec.value_or(boost::system::error_code{}), std::string(in.str())};
}

TEST(RequestWriter, WritesTheHeadAndStreamsTheBody) {
  for (const std::size_t writeSize : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
    for (const auto& c : requestCases) {
      SCOPED_TRACE(std::string(c.name) + ", writes of " + std::to_string(writeSize));
      std::optional<patternBody> body;
      if (c.body) body.emplace(*c.body);
      // One-byte writes of a 200 KB body are 200,000 writes: larger ones say as much.
      if (writeSize == 1 && c.body.value_or(0) > 1000) continue;
      const auto got = writeOver(c, body ? &*body : nullptr, nullptr, writeSize);
      EXPECT_FALSE(got.ec) << got.ec.message();
      EXPECT_EQ(got.wire, c.head + (body ? body->text() : ""));
      if (body) {
        EXPECT_EQ(body->left(), 0);
      }
    }
  }
  const auto tunnelled = routeOf("https://[::1]:8443/x", "http://a:b@proxy.example");
  EXPECT_EQ(connectHead(tunnelled), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic YTpi\r\n\r\n");
}

// Fails each write in turn: the failure comes back, what reached the peer is
// a prefix of the request, and no slice of the body is taken after it.
TEST(RequestWriter, EveryFailedWriteEndsTheRequest) {
  const boost::system::error_code injected = test::error::test_failure;
  for (const auto& c : requestCases) {
    SCOPED_TRACE(c.name);
    std::size_t n = 0;
    for (; n < 1000; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " fails");
      test::fail_count fc(n);
      std::optional<patternBody> body;
      if (c.body) body.emplace(*c.body);
      const std::string whole = c.head + (body ? body->text() : "");
      // Writes of 4 KiB give a 200 KB body a few dozen failure points.
      const auto got = writeOver(c, body ? &*body : nullptr, &fc, 4096);
      if (!got.ec) {
        EXPECT_EQ(got.wire, whole);
        break;
      }
      EXPECT_EQ(got.ec, injected) << got.ec.message();
      EXPECT_TRUE(whole.starts_with(got.wire));
      EXPECT_LT(got.wire.size(), whole.size());
      if (body) {
        // The slice in flight is the only one taken beyond what was written.
        const std::size_t written = got.wire.size() - std::min(got.wire.size(), c.head.size());
        EXPECT_LE(body->taken(), written + requestWriteSlice);
      }
    }
    EXPECT_LT(n, 1000u);
  }
}

// Takes every write whole (or up to `most` bytes of it) and notes how much
// each write call carried.
class recordingStream {
 public:
  using executor_type = asio::io_context::executor_type;
  recordingStream(asio::io_context& ioc, std::size_t most) : ioc_(ioc), most_(most) {}
  executor_type get_executor() { return ioc_.get_executor(); }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < most_; ++it) {
      const asio::const_buffer b(*it);
      const std::size_t take = std::min(b.size(), most_ - n);
      wire.append(static_cast<const char*>(b.data()), take);
      n += take;
    }
    calls.push_back(n);
    return asio::post(ioc_, asio::append(std::forward<Token>(token), boost::system::error_code{}, n));
  }

  std::string wire;
  std::vector<std::size_t> calls;

 private:
  asio::io_context& ioc_;
  std::size_t most_;
};

// A body of several slices: the head rides in the first write call with the
// start of the body, and every call after it carries a whole slice (or what
// the stream takes of one), never Asio's default piece of 64 KiB.
TEST(RequestWriter, GathersTheHeadAndWritesWholeSlices) {
  const std::string head = "POST /upload HTTP/1.1\r\nHost: svc.example\r\nContent-Length: 2109497\r\n\r\n";
  struct tc {
    std::size_t body;
    std::size_t most;  // what the stream takes of one call
  };
  for (const auto& [size, most] : {tc{2 * requestWriteSlice + 12345, ~std::size_t{0}}, tc{100000, ~std::size_t{0}},
                                   tc{2 * requestWriteSlice + 12345, 300000}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes, calls taking at most " + std::to_string(most));
    asio::io_context ioc;
    recordingStream out(ioc, most);
    patternBody body(size);
    const auto ec = complete(ioc, writeRequest(out, head, &body));
    ASSERT_TRUE(ec);
    EXPECT_FALSE(*ec) << ec->message();
    EXPECT_EQ(out.wire, head + body.text());
    ASSERT_FALSE(out.calls.empty());
    const std::size_t whole = head.size() + size;
    EXPECT_EQ(out.calls.front(), std::min({whole, requestWriteSlice, most}));
    std::size_t expected = (whole + std::min(requestWriteSlice, most) - 1) / std::min(requestWriteSlice, most);
    if (most < requestWriteSlice) {
      // Slices are cut at requestWriteSlice, the calls within each of them.
      expected = 0;
      for (std::size_t left = whole; left > 0;) {
        const std::size_t slice = std::min(left, requestWriteSlice);
        expected += (slice + most - 1) / most;
        left -= slice;
      }
    }
    EXPECT_EQ(out.calls.size(), expected);
  }
}

// A body larger than a slice, with each write failing in turn: nothing of the
// body is taken beyond the slice in flight.
TEST(RequestWriter, AFailedWriteTakesNoFurtherSlice) {
  const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 2109497\r\n\r\n";
  const boost::system::error_code injected = test::error::test_failure;
  std::size_t n = 0;
  for (; n < 100; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    asio::io_context ioc;
    test::fail_count fc(n);
    test::stream out(ioc, fc);
    test::stream in(ioc);
    out.connect(in);
    out.write_size(65536);
    patternBody body(2 * requestWriteSlice + 12345);
    const auto ec = complete(ioc, writeRequest(out, head, &body));
    ASSERT_TRUE(ec);
    const std::string whole = head + body.text();
    if (!*ec) {
      EXPECT_EQ(in.str(), whole);
      break;
    }
    EXPECT_EQ(*ec, injected) << ec->message();
    EXPECT_TRUE(whole.starts_with(in.str()));
    const std::size_t written = in.str().size() - std::min(in.str().size(), head.size());
    EXPECT_LE(body.taken(), written + requestWriteSlice);
  }
  EXPECT_LT(n, 100u);
}

// ---------------------------------------------------------------------------
// The catalogue's texts: these end up on the printed failure line.

TEST(ClientErrors, KeepTheirTexts) {
  const boost::system::error_code reset = asio::error::connection_reset;
  const boost::system::error_code eof = asio::error::eof;
  struct tc {
    error err;
    const char* says;
  };
  for (const auto& [err, says] : {
           tc{errNoTlsContext, "no TLS context for https"},
           tc{errUrlNoHost, "URL has no host"},
           tc{errNoResponse, "no response to read"},
           tc{errResponseFailed, "the response already failed"},
           tc{errBodyCutShort, "read response body: connection closed before the end of the body"},
           tc{errTunnelExtraData, "proxy CONNECT: unexpected data after the proxy's answer"},
           tc{errUnsupportedScheme("ftp"), "unsupported URL scheme \"ftp\""},
           tc{errInvalidPort("0"), "invalid port \"0\""},
           tc{errUnsupportedProxyScheme("socks5", "socks5://u:***@p"), "unsupported proxy scheme \"socks5\" in socks5://u:***@p"},
           tc{errProxyNoHost("http:///"), "proxy URL has no host: http:///"},
           tc{errInvalidProxyPort("http://p:0"), "invalid proxy port in http://p:0"},
           tc{errDial("dial proxy 127.0.0.1:9", reset), "dial proxy 127.0.0.1:9: connection reset by peer"},
           tc{errTunnelIo(eof), "proxy CONNECT: end of file"},
           tc{errProxyRefused("403 Forbidden"), "proxy refused CONNECT: 403 Forbidden"},
           tc{errTlsHostCheck("a b"), "tls: cannot check the certificate against host \"a b\""},
           tc{errTlsVerify("certificate has expired"), "tls handshake: certificate verify failed: certificate has expired"},
           tc{errTlsHandshake(reset), "tls handshake: connection reset by peer"},
           tc{errWriteRequest(reset), "write request: connection reset by peer"},
           tc{errReadHeader(eof), "read response header: end of file"},
           tc{errReadBody(eof), "read response body: end of file"},
           tc{errReadFramedBody(reset), "read response body: connection reset by peer"},
       }) {
    EXPECT_EQ(err.message(), says);
  }
  // A close inside a framed body, by TCP or under TLS, is the one value.
  EXPECT_TRUE(errReadFramedBody(eof).is(errBodyCutShort));
  EXPECT_TRUE(errReadFramedBody(asio::ssl::error::stream_truncated).is(errBodyCutShort));
  EXPECT_FALSE(errReadFramedBody(reset).is(errBodyCutShort));
}

}  // namespace
}  // namespace kst
