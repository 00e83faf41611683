// The service as HTTP/1.1 and TLS see it from the wire: framing a peer could
// read differently, Host, absolute-form targets, HEAD, Date, interim answers
// to HTTP/1.0, the TLS 1.2 cipher policy, and the executable's --version.
// The kit's blocking client sends raw bytes and keeps every byte the service
// sends, so that each is seen.
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http_date.hpp"
#include "options.hpp"
#include "request_rules.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "support/process.hpp"
#include "support/service_client.hpp"
#include "support/service_options.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using testing::getRequest;
using testing::httpReply;
using testing::loopbackOptions;
using testing::received;
using testing::serviceClient;
using testing::splitReplies;

// Sends `request` on a new connection and collects what the service sent
// until it closed (or 3 s passed).
received exchange(unsigned short port, std::string_view request) {
  // The whole text is sent before anything is read, so one call can carry several requests in a
  // row. If the service keeps the connection open, the call waits out its full 3 s and the
  // result's `closed` tells the caller so.
  serviceClient c("127.0.0.1", port);
  c.send(request);
  return c.readUntilClose(3s);
}

// The responses in what a connection carried, each checked to be HTTP/1.1;
// the first `headAnswers` answer HEAD requests.
std::vector<httpReply> split(std::string_view bytes, std::size_t headAnswers, std::string& rest) {
  // The count matters because the answer to a HEAD may state a Content-Length with no body after
  // it; read as an ordinary answer, it would swallow the start of the next one. Bytes that belong
  // to no answer end up in `rest`, which callers expect to be empty.
  auto replies = splitReplies(bytes, headAnswers, rest);
  for (const auto& r : replies) EXPECT_TRUE(r.head.starts_with("HTTP/1.1 ")) << r.head;
  return replies;
}

// Put after a request under test, this shows whether the connection survived it: if so, its own
// 204 is the last status and the service then closes, which also ends the read early.
const std::string closing = getRequest("/latency", "Connection: close\r\n");

// GoogleTest builds a new fixture object for each test, so each one gets its own running service
// and its own port lookup through svc_.
class ServerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = loopbackOptions();
    // Small enough that a declared length of 1001 is already over the limit, which the Date test
    // uses to get a refusal without sending a large body.
    o.maxUpload = 1000;
    // start() returns something that is true on failure, hence ASSERT_FALSE. The assertion is
    // fatal, so a test body does not run against a service that did not start.
    ASSERT_FALSE(svc_.start(o));
  }
  service svc_;
};

// ---------------------------------------------------------------------------
// Rules without I/O

TEST(ServerRequestRules, Table) {
  namespace http = boost::beast::http;
  // These cases call the rule directly on a header built in memory, so neither the parser nor a
  // socket has a say. The wire table further down can differ: chunked with a Content-Length is
  // serveThenClose here but a 400 there.
  const struct {
    // Beast's notation: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    // A list of pairs and not a map, because repeated names and their order are what several cases
    // are about.
    std::vector<std::pair<http::field, std::string>> fields;
    requestVerdict want;
  } cases[] = {
      {11, {{http::field::host, "t"}}, requestVerdict::serve},
      {11, {}, requestVerdict::reject},
      {11, {{http::field::host, "a"}, {http::field::host, "b"}}, requestVerdict::reject},
      {10, {}, requestVerdict::serve},
      {10, {{http::field::host, "a"}, {http::field::host, "a"}}, requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "chunked"}},
       requestVerdict::serve},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "gzip, Chunked"}},
       requestVerdict::serve},
      {11,
       {{http::field::host, "t"},
        {http::field::transfer_encoding, "gzip"},
        {http::field::transfer_encoding, "chunked"}},
       requestVerdict::serve},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "gzip"}},
       requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "identity"}},
       requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "xchunked"}},
       requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "chunked, gzip"}},
       requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, "chunked, chunked"}},
       requestVerdict::reject},
      {11,
       {{http::field::host, "t"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::transfer_encoding, "chunked"}},
       requestVerdict::reject},
      {11, {{http::field::host, "t"}, {http::field::transfer_encoding, ""}},
       requestVerdict::reject},
      {11,
       {{http::field::host, "t"},
        {http::field::transfer_encoding, "chunked"},
        {http::field::content_length, "5"}},
       requestVerdict::serveThenClose},
      {10, {{http::field::transfer_encoding, "chunked"}}, requestVerdict::serveThenClose},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    http::request_header<> req;
    req.version(cases[i].version);
    // insert() adds another field even when the name is already present. set() would replace it,
    // and the cases with two Hosts or two Transfer-Encodings would shrink to one field.
    for (const auto& [name, value] : cases[i].fields) req.insert(name, value);
    EXPECT_EQ(judgeRequest(req), cases[i].want) << "case " << i;
  }
}

TEST(ServerRequestRules, HostValues) {
  // Only the syntax of the value is judged here. The empty value passes, whereas an HTTP/1.1
  // request with no Host field at all is rejected by judgeRequest() above. A percent sign needs
  // two hex digits after it, so "%41" passes and "a%4" does not, and an IPv6 address needs its
  // brackets.
  const struct {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"t", true},
      {"speedtest.example:8080", true},
      {"192.0.2.1", true},
      {"192.0.2.1:80", true},
      {"[::1]", true},
      {"[2001:db8::1]:443", true},
      {"[v1.fe80::a+en1]", true},
      {"a-b_c~d.e!$&'()*+,;=", true},
      {"xn--bcher-kva.example%41", true},
      {"", true},         // an empty host: allowed where the target has none
      {"host:", true},    // an empty port
      {"a b", false},
      {"a/b", false},
      {"user@host", false},
      {"host:80x", false},
      {"host:80:81", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::g]", false},
      {"[v1]", false},
      {"::1", false},
      {"a%4", false},
      {"a%zz", false},
      {"caf\xc3\xa9", false},
      {"a\"b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHost(c.value), c.valid) << c.value;
}

// Scheme and authority are cut off, whatever the scheme's letter case. With nothing left the
// result is "/", but a bare query stays "?x" with no slash put in front. Targets without a scheme
// and "//", such as "*" and "host:443", come back unchanged.
TEST(ServerRoutes, OriginFormOfATarget) {
  const struct {
    std::string_view target, want;
  } cases[] = {
      {"/latency", "/latency"},
      {"http://host/latency", "/latency"},
      {"HTTPS://host:8443/down?bytes=5", "/down?bytes=5"},
      {"http://host", "/"},
      {"http://host?x", "?x"},
      {"*", "*"},
      {"host:443", "host:443"},
  };
  for (const auto& c : cases) EXPECT_EQ(originForm(c.target), c.want) << c.target;
}

TEST(ServerHttpDate, ImfFixdate) {
  // The caller provides the storage; the formatted date is always 29 characters, so 32 are enough.
  std::array<char, 32> text{};
  EXPECT_EQ(formatHttpDate(784111777, text), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0, text), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// ---------------------------------------------------------------------------
// Raw shapes against the running service

// About `bytes` of header fields that change nothing: more than a
// connection keeps in its own memory for a request's fields.
std::string padding(std::size_t bytes) {
  std::string fields;
  // The size is checked before each field, so the result is whole fields and at least `bytes`
  // long. For 4000, ten fields of 51 bytes and 68 of 52 make 4046. The index keeps the names
  // distinct.
  for (int i = 0; fields.size() < bytes; ++i) {
    fields += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
  }
  return fields;
}

// The number of statuses carries as much meaning as their values. A single one means the
// connection ended after the tested request and `closing` went unanswered; two mean it was kept
// and the following request was parsed correctly.
TEST_F(ServerProtocolTest, FramingAndHostRules) {
  const std::string pad = padding(4000);
  const struct {
    std::string name;
    std::string request;  // `closing` is sent after it
    std::vector<int> statuses;
  } cases[] = {
      // Any Transfer-Encoding but a final chunked: 400, and the request
      // after it is never read.
      {"TE gzip on a GET", getRequest("/latency", "Transfer-Encoding: gzip\r\n"), {400}},
      {"TE identity", getRequest("/latency", "Transfer-Encoding: identity\r\n"), {400}},
      {"TE xchunked", getRequest("/latency", "Transfer-Encoding: xchunked\r\n"), {400}},
      {"TE chunked, gzip", getRequest("/latency", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n",
       {400}},
      {"TE chunked twice", getRequest("/latency", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n",
       {400}},
      {"upload with TE gzip and a length",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       {400}},
      {"TE chunked and a length",
       getRequest("/latency", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", {400}},
      {"TE chunked in HTTP/1.0",
       "GET /latency HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {204}},
      {"no Host", "GET /latency HTTP/1.1\r\n\r\n", {400}},
      {"two Hosts", "GET /latency HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
      {"a Host with a path", "GET /latency HTTP/1.1\r\nHost: a/b\r\n\r\n", {400}},
      {"a Host with user information", "GET /latency HTTP/1.1\r\nHost: u@a\r\n\r\n", {400}},
      {"a Host with a bad port", "GET /latency HTTP/1.1\r\nHost: a:8o\r\n\r\n", {400}},
      {"a Host of open bracket", "GET /latency HTTP/1.1\r\nHost: [::1\r\n\r\n", {400}},
      // These keep the connection: the closing request is answered too.
      {"HTTP/1.0 without Host", "GET /latency HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {204, 204}},
      {"an IPv6 Host with a port", "GET /latency HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {204, 204}},
      {"absolute form", getRequest("http://t/latency"), {204, 204}},
      {"absolute form, any letter case", getRequest("HTTP://T:80/down?bytes=3"), {200, 204}},
      // Served like "/", which is the browser page.
      {"absolute form without a path", getRequest("http://t"), {200, 204}},
      {"plain chunked GET", getRequest("/latency", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       {204}},
      // Large headers, the deciding field far from the first: every field
      // counts wherever it is kept, and the next request parses afresh.
      {"two Hosts 4 KiB apart", "GET /latency HTTP/1.1\r\nHost: a\r\n" + pad + "Host: b\r\n\r\n",
       {400}},
      {"TE gzip after 4 KiB of fields", getRequest("/latency", pad + "Transfer-Encoding: gzip\r\n"),
       {400}},
      {"4 KiB of fields", getRequest("/latency", pad), {204, 204}},
  };
  for (const auto& c : cases) {
    // Requests with a chunked body end in "0\r\n\r\n" for this reason: what follows must start
    // exactly at the next request line, or a framing mistake would show as a different list of
    // statuses.
    const received h = exchange(svc_.port(), c.request + closing);
    std::string rest;
    const auto responses = split(h.bytes, 0, rest);
    std::vector<int> statuses;
    for (const auto& r : responses) statuses.push_back(r.status);
    // The whole list is compared, so a surplus answer fails as much as a wrong one.
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(rest, "") << c.name;
    // Without this, a service that answered correctly but left the connection open would pass
    // after the 3 s wait.
    EXPECT_TRUE(h.closed) << c.name;
  }
}

TEST_F(ServerProtocolTest, HeadGetsTheHeaderAloneWhereverGetIsServed) {
  // All five go out on one connection, so a body wrongly sent for one of them would also upset the
  // splitting of the answers after it.
  const std::string heads = "HEAD /latency HTTP/1.1\r\nHost: t\r\n\r\n"
                            "HEAD /down?bytes=1000 HTTP/1.1\r\nHost: t\r\n\r\n"
                            "HEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                            "HEAD /upload HTTP/1.1\r\nHost: t\r\n\r\n"
                            "HEAD /down HTTP/1.1\r\nHost: t\r\n\r\n";
  const received h = exchange(svc_.port(), heads + closing);
  std::string rest;
  // The first five answers are read as HEAD answers; the sixth belongs to the GET in `closing`.
  const auto responses = split(h.bytes, 5, rest);
  // Fatal, because the lines below index the answers directly.
  ASSERT_EQ(responses.size(), 6u) << h.bytes;
  // In the order sent: /latency, /down with a size, an unknown path, /upload, which takes only
  // POST, /down without its size, and last the closing GET. That one is a 204 and has no body
  // either, so the loop can treat all six alike.
  const int want[] = {204, 200, 404, 405, 400, 204};
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i].status, want[i]) << i;
    EXPECT_EQ(responses[i].body, "") << i;
  }
  // The answers say what a GET would have carried.
  EXPECT_EQ(responses[1].field("Content-Length"), "1000");
  EXPECT_EQ(responses[2].field("Content-Length"), "10");
  EXPECT_EQ(responses[3].field("Allow"), "POST");
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(h.closed);
}

TEST_F(ServerProtocolTest, AHeadWithAMalformedHeaderGetsA400WithoutABody) {
  // Three ways to fail while the header is still being read or judged: a space in a field name, a
  // space in the Host value, and more than 9000 bytes of fields. The service has to remember that
  // the method was HEAD even though the request is refused.
  const std::vector<std::string> heads = {
      "HEAD /latency HTTP/1.1\r\nHost: t\r\nBad Field: x\r\n\r\n",
      "HEAD /latency HTTP/1.1\r\nHost: a b\r\n\r\n",
      "HEAD /latency HTTP/1.1\r\nHost: t\r\n" + padding(9000) + "\r\n"};
  for (const auto& head : heads) {
    // Nothing is appended here: the service must close by itself after refusing.
    const received h = exchange(svc_.port(), head);
    std::string rest;
    const auto responses = split(h.bytes, 1, rest);
    ASSERT_EQ(responses.size(), 1u) << h.bytes;
    // Either status is accepted for each of the three; 431 is the one for header fields that are
    // too large.
    EXPECT_TRUE(responses[0].status == 400 || responses[0].status == 431) << responses[0].head;
    EXPECT_NE(responses[0].field("Content-Length"), "");
    // A client would take such bytes for the start of the next answer.
    EXPECT_EQ(rest, "") << "a body after the header of the answer to a HEAD";
    EXPECT_TRUE(h.closed);
  }
}

TEST_F(ServerProtocolTest, EveryAnswerCarriesADate) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the shape, and within a minute of now.
  const auto imfNow = [](const std::string& text) {
    // Zeroed first because strptime() sets only the fields its format names.
    std::tm when{};
    // The result points just past the last character used, or is null on a mismatch. Comparing it
    // with the end of the text rules out trailing characters. The length test is needed as well,
    // since %d also accepts a one-digit day, which would make the text 28 long. timegm() then
    // reads the fields as UTC; mktime() would shift them by the local time zone.
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    return text.size() == 29 && end == text.c_str() + text.size() &&
           std::abs(std::difftime(::timegm(&when), std::time(nullptr))) < 60;
  };
  // The first entry collects ordinary answers and errors on one connection. The other four each
  // fail in their own way: an unparsable request line, an oversized field, an upload one byte over
  // the limit of 1000, and an upload with no length.
  const std::string requests[] = {
      getRequest("/latency") + getRequest("/down?bytes=5") + getRequest("/nothing") + getRequest("/upload") +
          "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab" + getRequest("/down?bytes=x") +
          closing,
      "GARBAGE\r\n\r\n",
      getRequest("/latency", "X: " + std::string(9000, 'a') + "\r\n"),
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n",
      "POST /upload HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  // Counted so that the test cannot pass by receiving no answers, in which case the inner loop
  // would check nothing.
  std::size_t seen = 0;
  for (const auto& request : requests) {
    const received h = exchange(svc_.port(), request);
    std::string rest;
    for (const auto& r : split(h.bytes, 0, rest)) {
      ++seen;
      EXPECT_TRUE(imfNow(r.field("Date"))) << r.head;
    }
  }
  // Seven answers from the first entry, the closing request included, and one from each of the
  // other four.
  EXPECT_EQ(seen, 11u);
}

TEST_F(ServerProtocolTest, NoInterimAnswerToHttp10) {
  // The body follows at once, without waiting for a 100. An interim answer would be split off as a
  // first reply of its own, making two where one is expected. HTTP/1.0 without keep-alive closes
  // after the answer, so no closing request is needed.
  const received h = exchange(svc_.port(),
                           "POST /upload HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
                           "hello");
  std::string rest;
  const auto responses = split(h.bytes, 0, rest);
  ASSERT_EQ(responses.size(), 1u) << h.bytes;
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, R"({"acceptedBytes":5})");
}

// ---------------------------------------------------------------------------
// TLS 1.2 policy, with an RSA certificate so that static-RSA suites could be
// chosen at all.

struct tempDir {
  // Stays empty when the directory could not be made; the user of the struct has to check it.
  std::string path;
  tempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kst-rsa-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters, so it needs a writable buffer, and
    // `pattern` holds the real path only after it succeeds.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~tempDir() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct x509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct fileClose {
  // Closing also flushes, so the PEM files are complete only once their owners are destroyed,
  // which happens when writeRsaIdentity() returns and before the service reads them.
  void operator()(FILE* f) const { std::fclose(f); }
};
struct extensionFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// A self-signed RSA certificate for 127.0.0.1 and its key as PEM files in
// `dir`; the certificate is its own trust anchor.
bool writeRsaIdentity(const std::string& dir) {
  const std::unique_ptr<EVP_PKEY, pkeyFree> key(EVP_RSA_gen(2048));
  const std::unique_ptr<X509, x509Free> cert(X509_new());
  if (!key || !cert) return false;
  // The stored number is one less than the version: 2 means X.509 v3, which is needed for the
  // extension added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to an hour ahead, created anew on each run, so no stored certificate
  // can expire.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject marks it as self-signed. It has to come after the name entry is added,
  // since the name is copied as it stands.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // The client connects to an address, so the certificate must list that address; the common name
  // "localhost" would not match it.
  const std::unique_ptr<X509_EXTENSION, extensionFree> names(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
  // X509_add_ext() stores a copy, so `names` still owns its extension and frees it.
  if (!names || X509_add_ext(cert.get(), names.get(), -1) != 1) return false;
  // Signing comes last because the signature covers all the fields set above. The call returns the
  // signature's length, so 0 is the failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  const std::unique_ptr<FILE, fileClose> certOut(std::fopen((dir + "/cert.pem").c_str(), "w"));
  const std::unique_ptr<FILE, fileClose> keyOut(std::fopen((dir + "/key.pem").c_str(), "w"));
  // The null cipher leaves the key unencrypted, so no passphrase is needed to load it.
  return certOut && keyOut && PEM_write_X509(certOut.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// The suite a client offering `ciphers` (in its order) gets, or "" when the
// handshake fails: TLS 1.2 only, or with `tls13` TLS 1.3 only (nullptr: the
// client's default suites).
std::string negotiated(unsigned short port, const std::string& caFile, const char* ciphers,
                       bool tls13 = false) {
  testing::tlsSettings offer{.caFile = caFile};
  // OpenSSL keeps TLS 1.3 suites in a list apart from the older ciphers, so the offer goes into a
  // different field for each version. Bounding the version as well stops the handshake from
  // settling on the other protocol and ignoring the list under test.
  if (tls13) {
    offer.minVersion = TLS1_3_VERSION;
    if (ciphers) offer.suites = ciphers;
  } else {
    offer.maxVersion = TLS1_2_VERSION;
    offer.ciphers = ciphers;
  }
  serviceClient c("127.0.0.1", port, offer);
  if (c.connected()) return c.cipher();
  // Other failures return their own name, so a case expecting "" cannot pass merely because the
  // connection was refused.
  return c.failure() == "handshake" ? "" : c.failure();
}

TEST(ServerTlsPolicy, EcdheAeadOnlyInTheServersOrder) {
  // Declared before the service and therefore destroyed after it, so the files outlast their user.
  const tempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_TRUE(writeRsaIdentity(dir.path));
  auto o = loopbackOptions();
  o.tlsCert = dir.path + "/cert.pem";
  o.tlsKey = dir.path + "/key.pem";
  service svc;
  const auto failure = svc.start(o);
  ASSERT_FALSE(failure) << failure.message;

  const struct {
    const char* offer;
    std::string want;
  } cases[] = {
      {"AES128-GCM-SHA256:AES256-SHA256", ""},                // no forward secrecy
      {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", ""},   // CBC
      {"DHE-RSA-AES128-GCM-SHA256", ""},                      // finite-field DH
      {"AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      // The server's order, not the client's...
      {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      // ...except for a client that puts ChaCha20 first.
      {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  // The server's own certificate serves as the client's CA file, which works because it is
  // self-signed.
  for (const auto& c : cases) EXPECT_EQ(negotiated(svc.port(), o.tlsCert, c.offer), c.want) << c.offer;

  // TLS 1.3 has its own suites, all of them AEAD with forward secrecy: the
  // same rule, AES-GCM unless the client puts ChaCha20 first.
  const struct {
    // Where both AES-GCM suites are offered, the 256-bit one wins here, even with AES-128 listed
    // first; in the TLS 1.2 table above it is the 128-bit one.
    const char* offer;
    std::string want;
  } cases13[] = {
      {nullptr, "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"},
      {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases13) {
    // The label is chosen by hand because a null offer cannot be streamed as text.
    EXPECT_EQ(negotiated(svc.port(), o.tlsCert, c.offer, true), c.want) << (c.offer ? c.offer : "default suites");
  }
}

// ---------------------------------------------------------------------------
// The executable

TEST(ServerProgram, VersionIsTheClients) {
  // The real binary is started as a child process, with 10 s to finish; its path is also passed as
  // the program name in argv.
  const auto r = testing::run({.path = KST_SERVER_BIN, .argv = {KST_SERVER_BIN, "--version"},
                               .env = testing::environmentWith({})},
                              std::chrono::seconds(10));
  EXPECT_EQ(r.how.code, 0);
  // Compared in full, so a missing newline or any extra output fails. KST_VERSION comes from the
  // build, which ties the text to the version being compiled.
  EXPECT_EQ(r.out, std::string("kestrix-speedtest-server ") + KST_VERSION + "\n");
}

}  // namespace
}  // namespace kst::server
