// The failure reasons an embedder may rely on, as the README and the manual
// page list them, checked against the error catalogues (src/**/*errors.hpp):
// every error declared there is documented, every documented reason is one
// the program can give, and each documented text matches what the error says.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "http/client_errors.hpp"
#include "http/zone_errors.hpp"
#include "main/main_errors.hpp"
#include "runtime/runtime_errors.hpp"
#include "speedtest/exchange_errors.hpp"
#include "speedtest/run_errors.hpp"
#include "speedtest/speedtest_errors.hpp"

namespace kst {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole text, newlines included. A file that cannot be opened gives an empty string
// and no error here, so a missing README or manual page shows up later as reasons that are not
// found in its list.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The identifier that starts `text`.
std::string identifierAt(std::string_view text) {
  // Stops at the first character that cannot belong to a name, so "errDial(std::string" gives
  // "errDial", and text that starts with a space gives an empty string. The casts matter because
  // std::isalnum is undefined for negative char values, which a non-ASCII byte in a header could
  // produce.
  std::size_t n = 0;
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
  return std::string(text.substr(0, n));
}

// The error names the catalogues declare: values and the functions that make
// errors with a variable part.
std::set<std::string> declaredErrors() {
  // A set, so a name that is declared more than once, as overloads are, is listed once.
  std::set<std::string> names;
  // The iterator throws when the directory does not exist, which fails the calling test instead of
  // passing for an empty catalogue.
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(KST_SOURCE_DIR) / "src")) {
    const std::string file = entry.path().filename().string();
    // The suffix alone makes a header a catalogue, in whatever directory under src it lies. Errors
    // declared in a header with another ending do not take part in the comparison.
    if (!entry.is_regular_file() || !file.ends_with("errors.hpp")) continue;
    std::istringstream lines(slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      // The first form finds values anywhere in a line, so words such as "inline" may come before
      // it. The second finds functions that return an error, and counts only at column 0: it is
      // also contained in the first form and would match parameters or indented code as well.
      for (const std::string_view lead : {"const error err", "error err"}) {
        const auto at = line.find(lead);
        if (at == std::string::npos || (lead.front() == 'e' && at != 0)) continue;
        // Both leads end in "err", which is part of the name, so the name starts three characters
        // before the end of the lead. In "const error errDial" the lead is 15 characters long and
        // the name is read from offset 12.
        const std::string name = identifierAt(std::string_view(line).substr(at + lead.size() - 3));
        // Keeps names with a capital after "err", such as errDial, and passes over a plain "err"
        // or a word like "errors". The length test comes first because name[3] must exist to be
        // looked at.
        if (name.size() > 3 && std::isupper(static_cast<unsigned char>(name[3]))) names.insert(name);
      }
    }
  }
  return names;
}

// Whether `message` reads as the documented reason `documented` says: its
// words in capitals stand for any text of at least one character.
bool readsAs(std::string_view message, std::string_view documented) {
  // Only whole words count as variable, so the N inside CONNECT stays literal. A new placeholder
  // in a documented text must be added here, or it is compared letter by letter.
  static const std::set<std::string_view> variable{"REASON", "STATUS", "DURATION", "WHAT", "HOST",
                                                   "PORT",   "SCHEME", "PROXY",    "N"};
  // The part of the message before this position is already matched. Each round takes one literal
  // piece and the variable word after it off the front of the documented text.
  std::size_t at = 0;
  bool anyText = false;  // a variable part comes before the next literal piece
  while (!documented.empty()) {
    // The start and length of the earliest variable word. If none is left, the cut stays at the
    // end, the length stays 0 and the whole rest is literal.
    std::size_t cut = documented.size(), len = 0;
    for (const auto& v : variable) {
      // Looks past the first hit, since that one may lie inside a longer word while a later one
      // stands alone.
      for (auto p = documented.find(v); p != std::string_view::npos; p = documented.find(v, p + 1)) {
        const bool wordStart = p == 0 || !std::isalnum(static_cast<unsigned char>(documented[p - 1]));
        const std::size_t e = p + v.size();
        const bool wordEnd = e == documented.size() || !std::isalnum(static_cast<unsigned char>(documented[e]));
        if (wordStart && wordEnd && p < cut) {
          cut = p;
          len = v.size();
        }
      }
    }
    const std::string_view literal = documented.substr(0, cut);
    if (!literal.empty()) {
      const std::size_t found = anyText ? message.find(literal, at + 1) : message.substr(at).rfind(literal, 0);
      if (found == std::string_view::npos) return false;
      at = anyText ? found + literal.size() : at + literal.size();
    }
    anyText = len > 0;
    documented.remove_prefix(cut + len);
  }
  // A reason that ends in a variable part needs text left for it. "proxy CONNECT: " is used up at
  // 15, its full length, so REASON would be empty and the match fails.
  return !anyText || at < message.size();
}

// One documented wording and an error that must read like it. Where the wording has variable
// parts, the sample is built with example values to fill them.
struct documented {
  std::string text;  // as the README and the manual page give it
  error sample;      // what the program says
};

// The keys must be spelled as the catalogues declare the names, because the test compares the two
// sets in both directions. An error has several entries when its wording depends on where it
// arose, as errDial has for a direct connection and for a proxy.
std::map<std::string, std::vector<documented>> documentedErrors() {
  // Supplies some system error text for REASON. Its wording belongs to the platform, so no
  // documented text spells it out.
  const auto refused = boost::asio::error::connection_refused;
  return {
      {"errConnectionCount", {{"connection count must be 1..16", errConnectionCount}}},
      {"errInvalidUrl", {{"invalid speed test URL", errInvalidUrl}}},
      {"errZoneNotEncoded",
       {{R"(invalid speed test URL: the "%" before a zone identifier must be written "%25")",
         invalidUrl(errZoneNotEncoded)}}},
      {"errZoneEmpty", {{"invalid speed test URL: empty zone identifier", invalidUrl(errZoneEmpty)}}},
      {"errZoneInvalid", {{"invalid speed test URL: invalid zone identifier", invalidUrl(errZoneInvalid)}}},
      {"errZoneNotLinkLocal",
       {{"invalid speed test URL: a zone identifier belongs only to a link-local IPv6 address (fe80::/10)",
         invalidUrl(errZoneNotLinkLocal)}}},
      {"errUnknownInterface",
       {{"invalid speed test URL: unknown network interface WHAT", invalidUrl(errUnknownInterface("eth9"))}}},
      {"errProxyInCgi", {{"refusing to use HTTP_PROXY in a CGI environment", errProxyInCgi}}},
      {"errNonFinite", {{"json: unsupported non-finite number", errNonFinite}}},
      {"errConnectTimeout", {{"speed test connection timed out", errConnectTimeout}}},
      {"errTooSlow", {{"the connection is too slow to finish an upload in the test window", errTooSlow}}},
      {"errTimedOut", {{"speed test timed out", errTimedOut}}},
      {"errNeverConfirmed", {{"the speed test service never confirmed an upload", errNeverConfirmed}}},
      {"errWindowClosed", {{"measurement window closed", errWindowClosed}}},
      {"errIncompleteDownload", {{"incomplete test download", errIncompleteDownload}}},
      {"errInvalidAcknowledgement", {{"invalid upload acknowledgement", errInvalidAcknowledgement}}},
      {"errIncompleteAcknowledgement",
       {{"server did not acknowledge the complete upload", errIncompleteAcknowledgement}}},
      {"errInvalidRequestUrl", {{"invalid speed test request URL", errInvalidRequestUrl}}},
      {"errUnexpectedResponse",
       {{"unexpected speed test response: STATUS", unexpectedResponse("503 Service Unavailable")}}},
      {"errFirstByteTooLate",
       {{"the speed test service took more than DURATION to send the first byte", firstByteTooLate(3s)}}},
      {"errWorkersEnded", {{"speed test workers ended unexpectedly", errWorkersEnded}}},
      {"errEventsEnded", {{"speed test events ended unexpectedly", errEventsEnded}}},
      {"errCoordinatorFailed", {{"internal error in the speed test coordinator", errCoordinatorFailed}}},
      {"errNoThreads",
       {{"cannot start the network threads: REASON",
         error::ofKind(errNoThreads, "cannot start the network threads: too many open files")}}},
      {"errUnexpected", {{"unexpected failure: WHAT", error::ofKind(errUnexpected, "unexpected failure: epoll")}}},
      {"errUrlNoHost", {{"URL has no host", errUrlNoHost}}},
      {"errUnsupportedScheme", {{"unsupported URL scheme SCHEME", errUnsupportedScheme("ftp")}}},
      {"errInvalidPort", {{"invalid port PORT", errInvalidPort("0")}}},
      {"errUnsupportedProxyScheme",
       {{"unsupported proxy scheme SCHEME in PROXY", errUnsupportedProxyScheme("socks5", "socks5://p:1")}}},
      {"errProxyNoHost", {{"proxy URL has no host: PROXY", errProxyNoHost("http://:1")}}},
      {"errInvalidProxyPort", {{"invalid proxy port in PROXY", errInvalidProxyPort("http://p:0")}}},
      {"errNoTlsContext", {{"no TLS context for https", errNoTlsContext}}},
      {"errDial",
       {{"dial HOST:PORT: REASON", errDial("dial 192.0.2.1:80", refused)},
        {"dial proxy HOST:PORT: REASON", errDial("dial proxy 192.0.2.1:3128", refused)}}},
      {"errTunnelIo", {{"proxy CONNECT: REASON", errTunnelIo(refused)}}},
      {"errTunnelExtraData", {{"proxy CONNECT: unexpected data after the proxy's answer", errTunnelExtraData}}},
      {"errTunnelAnswerTooLong", {{"proxy CONNECT: answer longer than 8192 bytes", errTunnelAnswerTooLong}}},
      {"errProxyRefused",
       {{"proxy refused CONNECT: STATUS", errProxyRefused("407 Proxy Authentication Required")}}},
      {"errTlsHostCheck", {{"tls: cannot check the certificate against host", errTlsHostCheck("h.example")}}},
      {"errTlsVerify",
       {{"tls handshake: certificate verify failed: REASON", errTlsVerify("certificate has expired")},
        {"tls handshake with proxy HOST:PORT: REASON",
         errTlsVerify("certificate has expired", "tls handshake with proxy p.example:443")}}},
      {"errTlsHandshake", {{"tls handshake: REASON", errTlsHandshake(refused)}}},
      {"errWriteRequest", {{"write request: REASON", errWriteRequest(refused)}}},
      {"errReadHeader", {{"read response header: REASON", errReadHeader(refused)}}},
      {"errHeadTooLong", {{"read response header: header limit exceeded", errHeadTooLong}}},
      {"errTooManyInterim", {{"read response header: more than 16 interim (1xx) responses", errTooManyInterim}}},
      {"errReadBody", {{"read response body: REASON", errReadBody(refused)}}},
      {"errReadFramedBody", {{"read response body: REASON", errReadFramedBody(refused)}}},
      {"errBodyCutShort",
       {{"read response body: connection closed before the end of the body", errBodyCutShort}}},
      {"errChunkLineTooLong", {{"read response body: chunk size line longer than 4096 bytes", errChunkLineTooLong}}},
      {"errTrailerTooLong", {{"read response body: trailer section longer than 8192 bytes", errTrailerTooLong}}},
      {"errBodyTooLong", {{"read response body: longer than N bytes with its framing", bodyTooLong(8192)}}},
      {"errNoResponse", {{"no response to read", errNoResponse}}},
      {"errResponseFailed", {{"the response already failed", errResponseFailed}}},
  };
}

// Tests the matcher by itself, since the comparison with the documents below relies on it to
// reject wrong texts as well as to accept right ones.
TEST(FailureReasons, AVariablePartStandsForSomeText) {
  EXPECT_TRUE(readsAs("dial 192.0.2.1:80: connection refused", "dial HOST:PORT: REASON"));
  EXPECT_FALSE(readsAs("dial 192.0.2.1:80: connection refused", "dial proxy HOST:PORT: REASON"));
  EXPECT_FALSE(readsAs("proxy CONNECT: ", "proxy CONNECT: REASON"));
  EXPECT_FALSE(readsAs("speed test timed out", "speed test connection timed out"));
}

TEST(FailureReasons, EveryErrorIsDocumentedAsItReads) {
  const auto docs = documentedErrors();
  std::set<std::string> listed;
  for (const auto& [name, entries] : docs) listed.insert(name);
  const auto declared = declaredErrors();
  // Ends the test with one clear failure when the scan found nothing; otherwise every documented
  // name would be reported as undeclared.
  ASSERT_FALSE(declared.empty());
  for (const auto& name : declared) {
    EXPECT_TRUE(listed.count(name)) << name << " is declared but not documented: add it to the README's and the "
                                    << "manual page's failure reasons and to this test";
  }
  // The other direction catches an error that was removed or renamed in the catalogues while its
  // entry here stayed.
  for (const auto& name : listed) EXPECT_TRUE(declared.count(name)) << name << " is documented but not declared";

  const std::string readme = slurp(fs::path(KST_SOURCE_DIR) / "README.md");
  const std::string manual = slurp(fs::path(KST_SOURCE_DIR) / "man" / "kestrix-speedtest.1.scd");
  // Limits the search to the list itself, so a reason quoted elsewhere in the document does not
  // count. A missing start gives an empty section, and then every lookup in it fails. A missing
  // end makes the length huge, and substr cuts it to the rest of the text.
  const auto section = [](const std::string& text, const std::string& from, const std::string& to) {
    const auto begin = text.find(from);
    return begin == std::string::npos ? std::string() : text.substr(begin, text.find(to, begin) - begin);
  };
  // These headings are matched literally at their first occurrence, so renaming one in either
  // document means changing it here too.
  const std::string readmeList = section(readme, "Tell failures apart", "## The speed-test service");
  const std::string manualList = section(manual, "# FAILURE REASONS", "# ENVIRONMENT");
  for (const auto& [name, entries] : docs) {
    for (const auto& d : entries) {
      SCOPED_TRACE(name + ": " + d.text);
      // The cell borders are part of the search. Without them "invalid speed test URL" would be
      // found inside the longer reasons that begin with it, and its own missing row would go
      // unnoticed.
      EXPECT_NE(readmeList.find("| `" + d.text + "` |"), std::string::npos) << "not in the README's list";
      // The manual page gives each reason in bold at the end of a line; the closing star and the
      // newline keep a longer reason from matching here too.
      EXPECT_NE(manualList.find("*" + d.text + "*\n"), std::string::npos) << "not in the manual page's list";
      // Ties the documents to the program: the lookups above prove that the wording is listed,
      // this one that the error's message follows it.
      EXPECT_TRUE(readsAs(d.sample.message(), d.text)) << d.sample.message();
    }
  }
}

}  // namespace
}  // namespace kst
