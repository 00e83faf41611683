// The browser page the service serves: which request gets which file, the
// fields that keep it safe, that its files name only each other, and the
// running service serving it or, with --no-page, not.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "page.hpp"
#include "service.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"

namespace kst::server {
namespace {

using testing::getRequest;
using testing::loopbackOptions;
using testing::serviceClient;

// A missing field reads as an empty string, so the checks below fail with a message instead of
// dereferencing the end iterator.
std::string field(const textResponse& res, std::string_view name) {
  const auto it = res.find(name);
  return it == res.end() ? std::string{} : std::string(it->value());
}

// A base path matches only as a whole leading segment: "/speedtestx/" gets no answer under
// "/speedtest". The bare "/speedtest" is redirected to "/speedtest/", and because Location is
// compared exactly, "/speedtest?x" must lose its query there. Methods are case-sensitive, so "get"
// earns a 405.
TEST(PageAnswer, NamesTheFileTheTargetAsksForUnderTheBasePath) {
  struct row {
    std::string_view method, target, basePath;
    int status;  // 0: not the page's
    std::string_view type;  // the start of Content-Type, for a 200
  };
  const row rows[] = {
      {"GET", "/", "", 200, "text/html"},
      {"HEAD", "/", "", 200, "text/html"},
      {"GET", "/?from=bookmark", "", 200, "text/html"},
      {"GET", "/app.mjs", "", 200, "text/javascript"},
      {"GET", "/run.mjs", "", 200, "text/javascript"},
      {"GET", "/measure.mjs", "", 200, "text/javascript"},
      {"GET", "/page.css", "", 200, "text/css"},
      {"POST", "/", "", 405, ""},
      {"get", "/", "", 405, ""},
      {"GET", "/index.html", "", 0, ""},
      {"GET", "/app.mjs/", "", 0, ""},
      {"GET", "//", "", 0, ""},
      {"GET", "", "", 0, ""},
      {"GET", "/speedtest/", "/speedtest", 200, "text/html"},
      {"GET", "/speedtest/page.css", "/speedtest", 200, "text/css"},
      {"GET", "/speedtest", "/speedtest", 308, ""},
      {"GET", "/speedtest?x", "/speedtest", 308, ""},
      {"GET", "/", "/speedtest", 0, ""},
      {"GET", "/page.css", "/speedtest", 0, ""},
      {"GET", "/speedtestx/", "/speedtest", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.target) + " under \"" +
                 std::string(r.basePath) + "\"");
    const auto res = pageAnswer(r.method, r.target, r.basePath, true);
    // An empty result, not a 404, is how pageAnswer says the target is not its own; these rows
    // must stop here, since the ASSERT below demands a response.
    if (r.status == 0) {
      EXPECT_FALSE(res);
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), r.status);
    if (r.status == 200) {
      EXPECT_TRUE(field(*res, "Content-Type").starts_with(r.type)) << field(*res, "Content-Type");
      EXPECT_FALSE(res->body().empty());
      // A response that cannot tell its size counts as 0 here, which cannot equal the body just
      // found to be non-empty. The HEAD row takes this check too.
      EXPECT_EQ(res->body().size(), res->payload_size().value_or(0));
    }
    if (r.status == 405) {
      EXPECT_EQ(field(*res, "Allow"), "GET");
    }
    if (r.status == 308) {
      EXPECT_EQ(field(*res, "Location"), std::string(r.basePath) + "/");
    }
  }
}

TEST(PageAnswer, EveryFileComesWithAPolicyThatAllowsOnlyThisOrigin) {
  for (const auto& file : pageFiles()) {
    SCOPED_TRACE(std::string(file.name));
    // With an empty base path a file's target is "/" plus its name, so a file with an empty name
    // is asked for as "/".
    const auto res = pageAnswer("GET", "/" + std::string(file.name), "", false);
    ASSERT_TRUE(res);
    const auto policy = field(*res, "Content-Security-Policy");
    for (const auto* part : {"default-src 'none'", "script-src 'self'", "connect-src 'self'",
                             "style-src 'self'", "frame-ancestors 'none'"}) {
      EXPECT_NE(policy.find(part), std::string::npos) << part << " missing from " << policy;
    }
    // Bars 'unsafe-inline' and 'unsafe-eval' alike, in whichever directive they might appear.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(field(*res, "X-Content-Type-Options"), "nosniff");
  }
}

// What `body` names after each of `openers` up to the closing quote.
std::vector<std::string> referencesIn(std::string_view body) {
  std::vector<std::string> names;
  for (const std::string_view opener : {"src=\"", "href=\"", "from '"}) {
    // Each opener ends in the quote that also closes the name: a double one for the attributes, a
    // single one for module imports.
    const char close = opener.back();
    for (auto at = body.find(opener); at != std::string_view::npos; at = body.find(opener, at)) {
      // Stepping past the opener marks where the name starts and keeps the loop advancing. In
      // src="./app.mjs" the name starts at 5 and its closing quote is at 14, which gives the 9
      // characters ./app.mjs.
      at += opener.size();
      const auto end = body.find(close, at);
      if (end == std::string_view::npos) break;
      names.emplace_back(body.substr(at, end - at));
    }
  }
  return names;
}

// A file the page loads but the program does not hold would only show in a
// browser; an address elsewhere would leave the origin.
TEST(PageAnswer, TheFilesNameOnlyEachOther) {
  std::vector<std::string> named;
  for (const auto& file : pageFiles()) {
    // The raw text is searched, so even a link inside a comment of a page file fails here.
    EXPECT_EQ(file.body.find("://"), std::string_view::npos) << file.name << " names an absolute address";
    // The policy's script-src 'self' makes a browser refuse inline scripts, so one would be served
    // but never run.
    EXPECT_EQ(file.body.find("<script>"), std::string_view::npos) << file.name << " holds an inline script";
    for (auto& name : referencesIn(file.body)) named.push_back(std::move(name));
  }
  // With no names collected, the loop below would pass without checking anything.
  ASSERT_FALSE(named.empty());
  for (auto name : named) {
    // Both "./app.mjs" and "app.mjs" must find the file listed as "app.mjs".
    if (name.starts_with("./")) name = name.substr(2);
    const auto files = pageFiles();
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const pageFile& f) {
      // A bare "./" is stripped to nothing, and the empty name is refused even if a file is listed
      // under it.
      return !f.name.empty() && f.name == name;
    })) << "the page loads \"" << name << "\", which the program does not hold";
  }
}

// Also pins the default: with no arguments the page stays on.
TEST(PageOption, NoPageLeavesItOut) {
  const std::string_view off[] = {"--no-page"};
  const auto parsed = parseOptions(off);
  ASSERT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_FALSE(parsed.opts.page);
  EXPECT_TRUE(parseOptions({}).opts.page);
  EXPECT_NE(usage().find("--no-page"), std::string::npos);
}

TEST(PageService, ServesThePageBesideTheExchangesUnlessToldNot) {
  for (const bool page : {true, false}) {
    SCOPED_TRACE(page ? "page on" : "--no-page");
    auto o = loopbackOptions();
    o.page = page;
    service svc;
    const auto failure = svc.start(o);
    ASSERT_FALSE(failure) << failure.message;
    // Declared after the service, so the client is destroyed first at the end of each round.
    serviceClient c(o.listen, svc.port());
    ASSERT_TRUE(c.connected());
    for (const std::string_view target : {"/", "/app.mjs", "/latency"}) {
      SCOPED_TRACE(std::string(target));
      ASSERT_TRUE(c.send(getRequest(target)));
      const auto reply = c.read();
      ASSERT_TRUE(reply);
      const bool exchange = target == "/latency";
      // The exchange answers 204 in both rounds, so leaving the page out must not disturb it; the
      // two page targets change from 200 to 404.
      EXPECT_EQ(reply->status, exchange ? 204 : page ? 200 : 404);
      if (exchange) {
        EXPECT_EQ(reply->field("Cache-Control"), "no-store");
      } else if (page) {
        EXPECT_EQ(reply->field("X-Content-Type-Options"), "nosniff");
      }
    }
  }
}

}  // namespace
}  // namespace kst::server
