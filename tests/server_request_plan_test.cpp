// What the service answers each request, decided from the head alone: every
// rule of its answers, as a table of raw requests read by the same parser
// the service reads them with.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "request_plan.hpp"

namespace kst::server {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The head of `text`, fed to the parser whole, as the service feeds it what
// it has read, with the service's bound on the header block. The head's
// views refer to the parser's fields.
struct parsedHead {
  explicit parsedHead(std::string_view text) {
    parser.header_limit(8192);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text.data(), text.size()), ec);
    EXPECT_NE(ec, http::error::need_more) << "the header of the row is not whole: " << text;
    head = headOf(parser, ec);
  }
  http::request_parser<http::empty_body> parser;
  requestHead head;
};

const char* nameOf(answerKind kind) {
  switch (kind) {
    case answerKind::drop:
      return "drop";
    case answerKind::status:
      return "status";
    case answerKind::noContent:
      return "noContent";
    case answerKind::download:
      return "download";
    case answerKind::upload:
      return "upload";
  }
  return "?";
}

const char* nameOf(routeLabel route) {
  switch (route) {
    case routeLabel::latency:
      return "latency";
    case routeLabel::download:
      return "download";
    case routeLabel::upload:
      return "upload";
    case routeLabel::other:
      return "other";
  }
  return "?";
}

// "kind status keep|close route", then what applies: head, body=N,
// continue, allow=M, retry=S, malformed.
std::string describe(const requestPlan& p) {
  if (p.answer == answerKind::drop) return "drop";
  std::string d = std::string(nameOf(p.answer)) + " " + std::to_string(static_cast<unsigned>(p.status)) +
                  (p.keepAlive ? " keep " : " close ") + nameOf(p.route);
  if (p.head) d += " head";
  if (p.bodyBytes > 0) d += " body=" + std::to_string(p.bodyBytes);
  if (p.sendContinue) d += " continue";
  if (!p.allow.empty()) d += " allow=" + std::string(p.allow);
  if (p.retryAfter.count() > 0) d += " retry=" + std::to_string(p.retryAfter.count());
  if (!p.malformed.empty()) d += " malformed";
  return d;
}

std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}
std::string head(std::string_view target, std::string_view extra = {}) {
  return "HEAD " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}
std::string post(std::string_view target, std::string_view extra) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

enum class conn { served, refused };

TEST(ServerRequestPlan, EveryAnswerRule) {
  const std::string big(9000, 'x');
  const struct {
    std::string request;
    std::string_view want;
    conn connection = conn::served;
    std::string_view base = "";
  } rows[] = {
      // The three exchanges.
      {get("/latency"), "noContent 204 keep latency"},
      {get("/down?bytes=10"), "download 200 keep download body=10"},
      {get("/down?bytes=1000"), "download 200 keep download body=1000"},
      {get("/down?bytes=0"), "download 200 keep download"},
      {post("/upload", "Content-Length: 100\r\n"), "upload 200 keep upload body=100"},
      {post("/upload", "Content-Length: 0\r\n"), "upload 200 keep upload"},
      {post("/upload", "Content-Length: 500\r\n"), "upload 200 keep upload body=500"},
      // Keep-alive as the client's version and Connection ask.
      {get("/latency", "Connection: close\r\n"), "noContent 204 close latency"},
      {"GET /latency HTTP/1.0\r\n\r\n", "noContent 204 close latency"},
      {"GET /latency HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "noContent 204 keep latency"},
      {get("/down?bytes=5", "Connection: close\r\n"), "download 200 close download body=5"},
      {post("/upload", "Content-Length: 3\r\nConnection: close\r\n"), "upload 200 close upload body=3"},
      // HEAD wherever GET, every answer without its body.
      {head("/latency"), "noContent 204 keep latency head"},
      {head("/down?bytes=10"), "download 200 keep download head body=10"},
      {head("/down?bytes=1001"), "status 400 keep other head"},
      {head("/nowhere"), "status 404 keep other head"},
      {head("/upload"), "status 405 keep other head allow=POST"},
      // Downloads without a size the service gives.
      {get("/down?bytes=1001"), "status 400 keep other"},
      {get("/down"), "status 400 keep other"},
      {get("/down?bytes=1&bytes=1"), "status 400 keep other"},
      // Known paths with another method; anything else.
      {post("/latency", "Content-Length: 0\r\n"), "status 405 keep other allow=GET"},
      {"DELETE /down?bytes=1 HTTP/1.1\r\nHost: t\r\n\r\n", "status 405 keep other allow=GET"},
      {get("/upload"), "status 405 keep other allow=POST"},
      {"get /latency HTTP/1.1\r\nHost: t\r\n\r\n", "status 405 keep other allow=GET"},
      {get("/nowhere"), "status 404 keep other"},
      {get("/latency/"), "status 404 keep other"},
      // Absolute-form targets are served like their path.
      {get("http://t/latency"), "noContent 204 keep latency"},
      {get("http://t/down?bytes=7"), "download 200 keep download body=7"},
      // Uploads: a length is needed, and a bound holds.
      {post("/upload", "Content-Length: 501\r\n"), "status 413 close upload"},
      {post("/upload", ""), "status 411 close upload"},
      {post("/upload", "Transfer-Encoding: chunked\r\n"), "status 411 close upload"},
      // 100 Continue for HTTP/1.1 only.
      {post("/upload", "Content-Length: 9\r\nExpect: 100-continue\r\n"),
       "upload 200 keep upload body=9 continue"},
      {post("/upload", "Content-Length: 9\r\nExpect: 100-Continue\r\n"),
       "upload 200 keep upload body=9 continue"},
      {"POST /upload HTTP/1.0\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n",
       "upload 200 close upload body=9"},
      // A body the service does not read would be taken for the next request.
      {get("/latency", "Content-Length: 5\r\n"), "noContent 204 close latency"},
      {get("/latency", "Content-Length: 0\r\n"), "noContent 204 keep latency"},
      {get("/down?bytes=2", "Transfer-Encoding: chunked\r\n"), "download 200 close download body=2"},
      {post("/nowhere", "Content-Length: 5\r\n"), "status 404 close other"},
      {post("/latency", "Content-Length: 5\r\n"), "status 405 close other allow=GET"},
      // Framing a peer could read otherwise: refused, or answered and closed.
      {get("/latency", "Transfer-Encoding: chunked, gzip\r\n"), "status 400 close other malformed"},
      {get("/latency", "Transfer-Encoding: chunked, chunked\r\n"), "status 400 close other malformed"},
      {get("/latency", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"),
       "status 400 close other malformed"},
      {get("/latency", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "status 400 close other malformed"},
      {post("/upload", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "status 400 close other malformed"},
      {get("/latency", "Transfer-Encoding: gzip, chunked\r\n"), "noContent 204 close latency"},
      {"GET /latency HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "noContent 204 close latency"},
      // Host: exactly one in HTTP/1.1, never two.
      {"GET /latency HTTP/1.1\r\n\r\n", "status 400 close other malformed"},
      {get("/latency", "Host: u\r\n"), "status 400 close other malformed"},
      {head("/latency", "Host: u\r\n"), "status 400 close other head malformed"},
      // What the parser refuses: 400, or 431 for a header over 8 KiB.
      {"NOT HTTP\r\n\r\n", "status 400 close other malformed"},
      {"GET /latency HTTP/1.1\r\nHost t\r\n\r\n", "status 400 close other malformed"},
      {get("/latency", "X-Big: " + big + "\r\n"), "status 431 close other malformed"},
      {head("/latency", "X-Big: " + big + "\r\n"), "status 431 close other head malformed"},  // a HEAD: no body, even then
      // A connection admitted only to be refused: 503 to whatever parses.
      {get("/latency"), "status 503 close other retry=7", conn::refused},
      {head("/down?bytes=5"), "status 503 close other head retry=7", conn::refused},
      {get("/latency", "Transfer-Encoding: chunked, gzip\r\n"), "status 503 close other retry=7",
       conn::refused},
      {"NOT HTTP\r\n\r\n", "status 400 close other malformed", conn::refused},
      // Under a base path, and only there.
      {get("/st/latency"), "noContent 204 keep latency", conn::served, "/st"},
      {get("/st/down?bytes=3"), "download 200 keep download body=3", conn::served, "/st"},
      {post("/st/upload", "Content-Length: 1\r\n"), "upload 200 keep upload body=1", conn::served, "/st"},
      {get("/latency"), "status 404 keep other", conn::served, "/st"},
      {get("/stlatency"), "status 404 keep other", conn::served, "/st"},
  };
  for (const auto& row : rows) {
    const planLimits limits{row.base, 1000, 500, 7s};
    const parsedHead parsed(row.request);
    const auto plan = planRequest(parsed.head, row.connection == conn::refused, limits);
    EXPECT_EQ(describe(plan), row.want) << row.request.substr(0, 120);
  }
}

TEST(ServerRequestPlan, SaysWhyARequestIsMalformed) {
  const planLimits limits{"", 1000, 500, 7s};
  const parsedHead twoHosts(get("/latency", "Host: u\r\n"));
  EXPECT_EQ(planRequest(twoHosts.head, false, limits).malformed,
            "Host or message framing not acceptable");
  // A parser's refusal in its own words.
  const parsedHead bad("NOT HTTP\r\n\r\n");
  EXPECT_EQ(planRequest(bad.head, false, limits).malformed, bad.head.parsed.message());
}

TEST(ServerRequestPlan, AConnectionThatBrokeGetsNoAnswer) {
  const planLimits limits{"", 1000, 500, 7s};
  for (const auto ec : {http::make_error_code(http::error::end_of_stream),
                        http::make_error_code(http::error::partial_message),
                        boost::system::error_code(boost::asio::error::connection_reset),
                        boost::system::error_code(boost::asio::error::operation_aborted)}) {
    requestHead head;
    head.parsed = ec;
    EXPECT_EQ(describe(planRequest(head, false, limits)), "drop") << ec.message();
    EXPECT_EQ(describe(planRequest(head, true, limits)), "drop") << ec.message();
  }
}

}  // namespace
}  // namespace kst::server
