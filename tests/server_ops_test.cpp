// The service as an operator runs it: what it logs on standard error (start,
// refusals, a flood of malformed requests held to a few lines, stop), the
// access log, the Prometheus metrics, and SIGHUP renewing the certificate.
// Each test runs the executable on a free loopback port and reads its output.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "line_budget.hpp"
#include "options.hpp"
#include "service_log.hpp"
#include "support/process.hpp"
#include "support/service_client.hpp"
#include "support/test_ca.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using kst::testing::serviceClient;

// The service executable with both output streams on pipes.
struct runningService {
  kst::testing::childProcess child;
  kst::testing::ownedFd out;
  kst::testing::ownedFd err;
  unsigned short port = 0;
  std::string startLine;  // its first line on standard error

  // SIGTERM, then everything it wrote on standard error after the start line.
  std::string stop() {
    child.signal(SIGTERM);
    const auto how = child.waitFor(10s);
    EXPECT_TRUE(how && how->code == 0) << "the service did not stop cleanly";
    return kst::testing::readAll(err.get(), 5s).value_or("");
  }
};

// The decimal number right after the first `marker` in `text`. (GCC 12's
// <regex> does not build warning-free under the sanitizers: plain string
// work instead.)
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = text.substr(at + marker.size());
  const auto end = digits.find_first_not_of("0123456789");
  if (end == 0 || digits.empty()) return std::nullopt;
  return std::stoull(std::string(digits.substr(0, end)));
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// JOURNAL_STREAM naming `fd` as systemd names the journal's stream.
std::string journalStreamOf(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// `journal`: standard error is the journal's stream, as JOURNAL_STREAM says.
runningService startService(const std::vector<std::string>& extra, bool journal = false) {
  auto outPipe = kst::testing::makePipe();
  auto errPipe = kst::testing::makePipe();
  kst::testing::launchSpec spec;
  spec.path = KST_SERVER_BIN;
  spec.argv = {"kestrix-speedtest-server", "--port", "0"};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  spec.env = journal ? kst::testing::environmentWith({journalStreamOf(errPipe.write.get())})
                     : kst::testing::environmentWith({}, {"JOURNAL_STREAM"});
  spec.stdoutFd = outPipe.write.get();
  spec.stderrFd = errPipe.write.get();
  runningService s{kst::testing::launch(spec), std::move(outPipe.read), std::move(errPipe.read), 0, {}};
  outPipe.write.reset();
  errPipe.write.reset();
  // The readiness line stays what scripts read: exactly this form.
  const auto ready = kst::testing::readLine(s.out.get(), 10s);
  const auto port = ready ? numberAfter(*ready, "://127.0.0.1:") : std::nullopt;
  if (!ready || !ready->starts_with("listening on http") || !port) {
    ADD_FAILURE() << "no readiness line: " << ready.value_or("(none)");
    return s;
  }
  s.port = static_cast<unsigned short>(*port);
  s.startLine = kst::testing::readLine(s.err.get(), 5s).value_or("");
  return s;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t countContaining(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// One request on a new connection; the status, 0 when there was no answer.
int statusOf(unsigned short port, const std::string& request) {
  serviceClient client("127.0.0.1", port);
  if (!client.connected() || !client.send(request)) return 0;
  const auto reply = client.read();
  return reply ? reply->status : 0;
}

// name{labels} -> value, from the Prometheus text format.
std::map<std::string, double> parseMetrics(const std::string& text) {
  std::map<std::string, double> values;
  for (const auto& line : linesOf(text)) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return values;
}

// One scrape, parsed; empty when it failed.
std::map<std::string, double> scrape(unsigned short port) {
  serviceClient scraper("127.0.0.1", port);
  if (!scraper.send(kst::testing::getRequest("/metrics"))) return {};
  const auto reply = scraper.read();
  if (!reply || reply->status != 200) return {};
  return parseMetrics(reply->body);
}

// The port of the metrics listener the start line names; 0 without one.
unsigned short metricsPortOf(const std::string& startLine) {
  const auto port = numberAfter(startLine, "metrics on http://127.0.0.1:");
  return port ? static_cast<unsigned short>(*port) : 0;
}

// Waits until the service has seen every client leave and freed its slot.
void awaitNoneOpen(unsigned short metricsPort) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (scrape(metricsPort)["kestrix_speedtest_connections_open"] != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "connections stay open";
    std::this_thread::sleep_for(10ms);
  }
}

// The header of an upload whose body has yet to come: a connection that
// sent it is in an exchange and never makes room for another. The service
// says so with its 100 Continue.
constexpr std::string_view uploadHeader =
    "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";

TEST(LineBudget, AFewLinesAWindowAndTheRestCounted) {
  using clock = lineBudget::clock;
  lineBudget budget(2, 10s);
  const auto t0 = clock::now();
  EXPECT_TRUE(budget.take(t0));
  EXPECT_TRUE(budget.take(t0 + 1s));
  EXPECT_FALSE(budget.take(t0 + 2s));
  EXPECT_FALSE(budget.take(t0 + 9s));
  EXPECT_EQ(budget.takeSuppressed(), 2u);
  EXPECT_EQ(budget.takeSuppressed(), 0u);
  // A new window starts afresh.
  EXPECT_TRUE(budget.take(t0 + 10s));
  EXPECT_TRUE(budget.take(t0 + 11s));
  EXPECT_FALSE(budget.take(t0 + 12s));
  EXPECT_EQ(budget.takeSuppressed(), 1u);
}

TEST(MetricsOption, AddressAndPort) {
  struct testCase {
    const char* value;
    bool ok;
    const char* address;
    unsigned short port;
  };
  const testCase cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"[::1]:0", true, "::1", 0},
      {"::1:9464", false, "", 0},                  {"127.0.0.1", false, "", 0},
      {"localhost:9464", false, "", 0},            {"127.0.0.1:65536", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},            {":9464", false, "", 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> args = {"--metrics", c.value};
    const auto parsed = parseOptions(args);
    EXPECT_EQ(parsed.error.empty(), c.ok) << c.value << ": " << parsed.error;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.opts.metricsListen, c.address);
    EXPECT_EQ(parsed.opts.metricsPort, c.port);
  }
  const std::vector<std::string_view> flag = {"--access-log", "--port", "1"};
  const auto parsed = parseOptions(flag);
  EXPECT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_TRUE(parsed.opts.accessLog);
  EXPECT_EQ(parsed.opts.port, 1);
}

TEST(ServiceLog, OneRunStartRefusalMalformedFloodAndStop) {
  auto s = startService({"--max-connections", "4", "--max-per-address", "4", "--metrics",
                         "127.0.0.1:0"});
  ASSERT_NE(s.port, 0);
  EXPECT_NE(s.startLine.find("serving http://127.0.0.1:" + std::to_string(s.port) + " (TLS off)"),
            std::string::npos)
      << s.startLine;
  EXPECT_NE(s.startLine.find("at most 4 connections (4 per address)"), std::string::npos);
  EXPECT_NE(s.startLine.find("access log off; metrics on"), std::string::npos);
  const auto metricsPort = metricsPortOf(s.startLine);
  ASSERT_NE(metricsPort, 0);

  {
    // Connections in the middle of an upload hold every slot.
    std::vector<serviceClient> holders;
    for (int i = 0; i < 4; ++i) {
      holders.emplace_back("127.0.0.1", s.port);
      ASSERT_TRUE(holders.back().connected());
      ASSERT_TRUE(holders.back().send(uploadHeader));
      ASSERT_EQ(holders.back().readAnswerToHead(5s).value_or(kst::testing::httpReply{}).status, 100);
    }
    EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/latency")), 503);
  }
  awaitNoneOpen(metricsPort);

  constexpr int flood = 20;
  for (int i = 0; i < flood; ++i) {
    serviceClient client("127.0.0.1", s.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("NOT A REQUEST\r\n\r\n"));
    const auto reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
  }
  // Served as usual, and not logged: no line per request by default.
  EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/latency")), 204);

  const auto lines = linesOf(s.stop());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(countContaining(lines, "refused a connection from 127.0.0.1:"), 1u);
  EXPECT_EQ(countContaining(lines, "answered 503"), 1u);
  EXPECT_EQ(countContaining(lines, "refused a malformed request from 127.0.0.1:"),
            serviceLog::linesPerWindow);
  EXPECT_EQ(countContaining(lines, "suppressed " + std::to_string(flood - serviceLog::linesPerWindow) +
                                       " more malformed request lines"),
            1u);
  EXPECT_EQ(countContaining(lines, "/latency"), 0u);
  EXPECT_EQ(lines.back(), "kestrix-speedtest-server: stopped");
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("kestrix-speedtest-server: ")) << line;
}

TEST(ServiceLog, AccessLogLineCarriesItsFields) {
  auto s = startService({"--access-log"});
  ASSERT_NE(s.port, 0);
  EXPECT_NE(s.startLine.find("access log on"), std::string::npos) << s.startLine;
  EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/down?bytes=1000")), 200);
  EXPECT_EQ(statusOf(s.port, kst::testing::uploadRequest("/upload", 5000)), 200);
  EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/nowhere")), 404);
  const auto lines = linesOf(s.stop());

  // 2026-01-02T03:04:05.678Z 127.0.0.1:40000 "GET /down?bytes=1000" 200 in=74 out=1160 1.250ms
  const auto isTime = [](const std::string& w) {
    return w.size() == 24 && w[4] == '-' && w[10] == 'T' && w[19] == '.' && w.back() == 'Z';
  };
  struct seen {
    std::string method, target;
    int status;
    std::uint64_t in, out;
  };
  std::vector<seen> requests;
  for (const auto& line : lines) {
    const auto w = wordsOf(line);
    if (w.size() != 8 || !isTime(w[0])) continue;
    EXPECT_GT(numberAfter(w[1], "127.0.0.1:").value_or(0), 0u) << line;
    EXPECT_TRUE(w[2].starts_with('"') && w[3].ends_with('"')) << line;
    EXPECT_TRUE(w[7].ends_with("ms") && w[7].find('.') == w[7].size() - 6) << line;
    requests.push_back({w[2].substr(1), w[3].substr(0, w[3].size() - 1), std::stoi(w[4]),
                        numberAfter(w[5], "in=").value_or(0), numberAfter(w[6], "out=").value_or(0)});
  }
  ASSERT_EQ(requests.size(), 3u) << "access lines missing from:\n" << lines.size() << " lines";
  // Each connection's line is written once its answer is out, by the thread
  // serving it: a client quick to ask again on a new connection, served by
  // another thread, may find its line written first.
  const auto lineFor = [&](std::string_view target) {
    const auto it = std::find_if(requests.begin(), requests.end(),
                                 [&](const seen& r) { return r.target == target; });
    return it == requests.end() ? seen{} : *it;
  };
  const seen down = lineFor("/down?bytes=1000"), up = lineFor("/upload"), missing = lineFor("/nowhere");
  EXPECT_EQ(down.method, "GET");
  EXPECT_EQ(down.target, "/down?bytes=1000");
  EXPECT_EQ(down.status, 200);
  EXPECT_GT(down.out, 1000u);  // the body and a header
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.target, "/upload");
  EXPECT_GT(up.in, 5000u);
  EXPECT_EQ(missing.status, 404);
}

TEST(ServiceLog, JournalLinesCarryTheirPriority) {
  auto s = startService({"--max-per-address", "1"}, true);
  ASSERT_NE(s.port, 0);
  EXPECT_TRUE(s.startLine.starts_with("<6>kestrix-speedtest-server: serving ")) << s.startLine;
  EXPECT_EQ(statusOf(s.port, "NOT A REQUEST\r\n\r\n"), 400);
  {
    // One client at its limit, busy: its next connection is refused.
    serviceClient holder("127.0.0.1", s.port, std::nullopt, "127.0.0.2");
    ASSERT_TRUE(holder.send(uploadHeader));
    ASSERT_EQ(holder.readAnswerToHead(5s).value_or(kst::testing::httpReply{}).status, 100);
    serviceClient refused("127.0.0.1", s.port, std::nullopt, "127.0.0.2");
    ASSERT_TRUE(refused.send(kst::testing::getRequest("/latency")));
    EXPECT_EQ(refused.read(5s).value_or(kst::testing::httpReply{}).status, 503);
  }
  // The same port again: it cannot listen, and says so as an error.
  auto errPipe = kst::testing::makePipe();
  auto second = kst::testing::launch(
      {.path = KST_SERVER_BIN,
       .argv = {"kestrix-speedtest-server", "--port", std::to_string(s.port)},
       .env = kst::testing::environmentWith({journalStreamOf(errPipe.write.get())}),
       .stderrFd = errPipe.write.get()});
  errPipe.write.reset();
  const auto failed = second.waitFor(10s);
  EXPECT_TRUE(failed && failed->code == 1);
  const auto failure = kst::testing::readAll(errPipe.read.get(), 5s).value_or("");
  EXPECT_TRUE(failure.starts_with("<3>kestrix-speedtest-server: cannot listen on ")) << failure;

  const auto lines = linesOf(s.stop());
  EXPECT_EQ(countContaining(lines, "<5>kestrix-speedtest-server: refused a malformed request"), 1u);
  EXPECT_EQ(countContaining(lines, "<4>kestrix-speedtest-server: refused a connection"), 1u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "<6>kestrix-speedtest-server: stopped");
  // Without the journal's stream, no prefix (the other tests' lines).
  EXPECT_FALSE(kst::server::isJournalStream("8:1234", 8, 1235));
  EXPECT_FALSE(kst::server::isJournalStream("8:", 8, 0));
  EXPECT_FALSE(kst::server::isJournalStream("x8:1234", 8, 1234));
  EXPECT_TRUE(kst::server::isJournalStream("8:1234", 8, 1234));
}

TEST(ServiceLog, AGoneLogReaderDoesNotEndTheService) {
  auto s = startService({});
  ASSERT_NE(s.port, 0);
  s.err.reset();  // nobody reads standard error any more
  // Each malformed request writes a line that cannot arrive.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(s.port, "NOT A REQUEST\r\n\r\n"), 400);
  EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/latency")), 204);
  EXPECT_TRUE(s.child.running());
  s.child.signal(SIGTERM);
  const auto how = s.child.waitFor(10s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->signal, 0);
  EXPECT_EQ(how->code, 0);
}

TEST(ServiceLog, AccessLinesEscapeWhatCouldForgeAFieldOrALine) {
  const struct {
    std::string_view raw, logged;
  } cases[] = {
      {"/latency?x=1", "/latency?x=1"},
      {"/latency?x\"_200_in=0", "/latency?x\\\"_200_in=0"},
      {"/a\\b", "/a\\\\b"},
      {"/\x1b[31mred", "/\\x1B[31mred"},
      {"/\x9b" "2J\xff", "/\\x9B2J\\xFF"},
      {"/\r\nforged 200", "/\\x0D\\x0Aforged 200"},
      {std::string_view("/\0x", 3), "/\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedText(c.raw), c.logged) << c.logged;
  accessRecord r;
  r.peer = "192.0.2.1:1";
  r.method = "G\"ET";
  r.target = "/x\" 200 in=1";
  const auto line = accessLine(r);
  EXPECT_NE(line.find(R"( "G\"ET /x\" 200 in=1" 0 in=0 )"), std::string::npos) << line;
}

TEST(ServiceLog, AccessLineFormat) {
  accessRecord r;
  r.start = std::chrono::system_clock::time_point(1767323045678ms);  // 2026-01-02T03:04:05.678Z
  r.peer = "[2001:db8::1]:40000";
  r.method = "GET";
  r.target = "/down?bytes=10";
  r.status = 200;
  r.received = 74;
  r.sent = 160;
  r.duration = 1250us;
  EXPECT_EQ(accessLine(r),
            R"(2026-01-02T03:04:05.678Z [2001:db8::1]:40000 "GET /down?bytes=10" 200 in=74 out=160 1.250ms)");
  EXPECT_EQ(peerText("2001:db8::1", true, 40000), "[2001:db8::1]:40000");
  EXPECT_EQ(peerText("192.0.2.1", false, 1), "192.0.2.1:1");
}

TEST(ServiceMetrics, CountsExchangesRefusalsAndBytes) {
  auto s = startService({"--metrics", "127.0.0.1:0", "--max-connections", "2",
                         "--max-per-address", "2"});
  ASSERT_NE(s.port, 0);
  const auto metricsPort = metricsPortOf(s.startLine);
  ASSERT_NE(metricsPort, 0) << s.startLine;
  {
    serviceClient a("127.0.0.1", s.port), b("127.0.0.1", s.port);
    ASSERT_TRUE(a.connected() && b.connected());
    for (auto* c : {&a, &b}) {
      ASSERT_TRUE(c->send(uploadHeader));
      ASSERT_EQ(c->readAnswerToHead(5s).value_or(kst::testing::httpReply{}).status, 100);
    }
    EXPECT_EQ(statusOf(s.port, kst::testing::getRequest("/latency")), 503);
  }

  // One at a time, each once the last has left: two slots are few.
  const auto exchange = [&](const std::string& request) {
    awaitNoneOpen(metricsPort);
    return statusOf(s.port, request);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(kst::testing::getRequest("/latency")), 204);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(kst::testing::getRequest("/down?bytes=100000")), 200);
  EXPECT_EQ(exchange(kst::testing::uploadRequest("/upload", 30000)), 200);
  EXPECT_EQ(exchange(kst::testing::getRequest("/nowhere")), 404);
  EXPECT_EQ(exchange("NOT A REQUEST\r\n\r\n"), 400);
  {
    serviceClient scraper("127.0.0.1", metricsPort);
    ASSERT_TRUE(scraper.send(kst::testing::getRequest("/metrics")));
    const auto reply = scraper.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->field("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    EXPECT_NE(reply->body.find("# TYPE kestrix_speedtest_requests_total counter"), std::string::npos);
    auto v = parseMetrics(reply->body);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="latency",status="204"})"]), 3);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="download",status="200"})"]), 2);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="upload",status="200"})"]), 1);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="other",status="404"})"]), 1);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="other",status="400"})"]), 1);
    EXPECT_EQ((v[R"(kestrix_speedtest_connections_refused_total{answer="503"})"]), 1);
    EXPECT_EQ(v["kestrix_speedtest_connections_accepted_total"], 10);
    EXPECT_EQ(v.count("kestrix_speedtest_connections_open"), 1u);
    EXPECT_LE(v["kestrix_speedtest_connections_open"], 2);
    EXPECT_GE(v["kestrix_speedtest_sent_bytes_total"], 200000);
    EXPECT_LT(v["kestrix_speedtest_sent_bytes_total"], 210000);
    EXPECT_GE(v["kestrix_speedtest_received_bytes_total"], 30000);
    EXPECT_LT(v["kestrix_speedtest_received_bytes_total"], 32000);
    EXPECT_EQ(v["kestrix_speedtest_tls_handshake_failures_total"], 0);
  }
  // A second scrape counts what came since, and nothing twice.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(exchange(kst::testing::getRequest("/latency")), 204);
  {
    serviceClient scraper("127.0.0.1", metricsPort);
    ASSERT_TRUE(scraper.send(kst::testing::getRequest("/metrics")));
    const auto reply = scraper.read();
    ASSERT_TRUE(reply.has_value());
    auto v = parseMetrics(reply->body);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="latency",status="204"})"]), 5);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="download",status="200"})"]), 2);
    EXPECT_EQ((v[R"(kestrix_speedtest_requests_total{route="other",status="404"})"]), 1);
    EXPECT_GE(v["kestrix_speedtest_sent_bytes_total"], 200000);
    EXPECT_LT(v["kestrix_speedtest_sent_bytes_total"], 210000);
    EXPECT_GE(v["kestrix_speedtest_received_bytes_total"], 30000);
    EXPECT_LT(v["kestrix_speedtest_received_bytes_total"], 32000);
  }
  // The metrics listener answers only GET (and HEAD) /metrics.
  EXPECT_EQ(statusOf(metricsPort, kst::testing::getRequest("/")), 404);
  EXPECT_EQ(statusOf(metricsPort, kst::testing::uploadRequest("/metrics", 0)), 405);
  const auto lines = linesOf(s.stop());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "kestrix-speedtest-server: stopped");
}

// A certificate and key at fixed paths, renewed by copying another pair over.
struct certPaths {
  std::filesystem::path dir;
  std::string cert, key;
  explicit certPaths(const std::string& base) : dir(base), cert(base + "/live.crt"), key(base + "/live.key") {}
  void takeFrom(const std::string& certFile, const std::string& keyFile) const {
    const auto over = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(certFile, cert, over);
    std::filesystem::copy_file(keyFile, key, over);
  }
};

// Whether a new TLS connection trusting only `caFile` gets an answer.
bool handshakeTrusting(unsigned short port, const std::string& caFile) {
  serviceClient client("127.0.0.1", port, kst::testing::tlsSettings{caFile});
  if (!client.connected() || !client.send(kst::testing::getRequest("/latency"))) return false;
  const auto reply = client.read();
  return reply && reply->status == 204;
}

// The next line on standard error containing `part`, within a bound.
std::optional<std::string> awaitLine(int fd, std::string_view part) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const auto line = kst::testing::readLine(fd, 10s);
    if (!line) return std::nullopt;
    if (line->find(part) != std::string::npos) return line;
  }
  return std::nullopt;
}

TEST(ServiceReload, SighupRenewsTheCertificateAndKeepsConnectionsOpen) {
  const kst::testing::testCa first, second;
  const certPaths live(first.dir());
  live.takeFrom(first.certFile(), first.keyFile());
  auto s = startService({"--tls-cert", live.cert, "--tls-key", live.key});
  ASSERT_NE(s.port, 0);
  EXPECT_NE(s.startLine.find("(TLS on)"), std::string::npos) << s.startLine;

  std::optional<serviceClient> before(std::in_place, "127.0.0.1", s.port,
                                      kst::testing::tlsSettings{first.caFile()});
  ASSERT_TRUE(before->connected());
  ASSERT_TRUE(before->send(kst::testing::getRequest("/latency")));
  ASSERT_EQ(before->read().value_or(kst::testing::httpReply{}).status, 204);

  live.takeFrom(second.certFile(), second.keyFile());
  s.child.signal(SIGHUP);
  ASSERT_TRUE(awaitLine(s.err.get(), "reloaded the TLS certificate " + live.cert));
  EXPECT_TRUE(handshakeTrusting(s.port, second.caFile()));
  EXPECT_FALSE(handshakeTrusting(s.port, first.caFile()));
  // The connection from before the reload goes on with its session.
  ASSERT_TRUE(before->send(kst::testing::getRequest("/down?bytes=100000")));
  const auto reply = before->read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), 100000u);

  // A pair that does not match keeps the one in use, and says why.
  std::filesystem::copy_file(first.keyFile(), live.key,
                             std::filesystem::copy_options::overwrite_existing);
  s.child.signal(SIGHUP);
  const auto kept = awaitLine(s.err.get(), "keeping the TLS certificate in use: ");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("match"), std::string::npos) << *kept;
  EXPECT_TRUE(handshakeTrusting(s.port, second.caFile()));

  // A key that is not there at all: the same.
  std::filesystem::remove(live.key);
  s.child.signal(SIGHUP);
  const auto missing = awaitLine(s.err.get(), "keeping the TLS certificate in use: ");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("cannot load the private key"), std::string::npos) << *missing;
  EXPECT_TRUE(handshakeTrusting(s.port, second.caFile()));

  // A client that fails its handshake is counted, not logged line by line.
  EXPECT_FALSE(handshakeTrusting(s.port, first.caFile()));
  // Two in all: this one and the one refused after the reload. The client
  // leaves first: the stop has nothing to drain.
  before.reset();
  const auto lines = linesOf(s.stop());
  std::uint64_t failures = 0;
  for (const auto& line : lines) {
    if (line.find(" TLS handshake") == std::string::npos || !line.ends_with(" failed")) continue;
    failures += numberAfter(line, "kestrix-speedtest-server: ").value_or(0);
  }
  EXPECT_EQ(failures, 2u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "kestrix-speedtest-server: stopped");
}

// ---------------------------------------------------------------------------
// Drained stops: SIGTERM closes the listener, the connections open may go on

// Whether a new connection is refused: the listener has closed.
bool refusesConnections(unsigned short port) {
  return !serviceClient("127.0.0.1", port).connected();
}

TEST(ServiceDrain, ExchangesInFlightAndKeptConnectionsFinish) {
  auto s = startService({});
  ASSERT_NE(s.port, 0);
  // A download under way that its client has not read yet, and a connection
  // between two exchanges of a test.
  std::optional<serviceClient> busy(std::in_place, "127.0.0.1", s.port);
  ASSERT_TRUE(busy->send(kst::testing::getRequest("/down?bytes=50000000")));
  std::optional<serviceClient> kept(std::in_place, "127.0.0.1", s.port);
  ASSERT_TRUE(kept->send(kst::testing::getRequest("/latency")));
  ASSERT_EQ(kept->read().value_or(kst::testing::httpReply{}).status, 204);

  s.child.signal(SIGTERM);
  const auto draining = awaitLine(s.err.get(), "stopped accepting; ");
  ASSERT_TRUE(draining);
  EXPECT_NE(draining->find("; 2 connections open may finish within 15 s"), std::string::npos)
      << *draining;
  EXPECT_TRUE(refusesConnections(s.port));
  // The kept connection is served on, and the download arrives whole.
  ASSERT_TRUE(kept->send(kst::testing::getRequest("/down?bytes=1000")));
  const auto next = kept->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body.size(), 1000u);
  const auto download = busy->read(60s);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->body.size(), 50'000'000u);
  // Within the drain time, only the clients' leaving ends it.
  EXPECT_FALSE(s.child.waitFor(100ms)) << "the service ended with connections open";
  busy.reset();
  kept.reset();
  const auto how = s.child.waitFor(10s);
  ASSERT_TRUE(how) << "the service did not end once its connections had";
  EXPECT_EQ(how->code, 0);
  const auto rest = linesOf(kst::testing::readAll(s.err.get(), 5s).value_or(""));
  EXPECT_EQ(rest, std::vector<std::string>{"kestrix-speedtest-server: stopped"});
}

TEST(ServiceDrain, ASecondSignalEndsItAtOnce) {
  auto s = startService({});
  ASSERT_NE(s.port, 0);
  serviceClient idle("127.0.0.1", s.port);
  ASSERT_TRUE(idle.send(kst::testing::getRequest("/latency")));
  ASSERT_EQ(idle.read().value_or(kst::testing::httpReply{}).status, 204);
  s.child.signal(SIGTERM);
  ASSERT_TRUE(awaitLine(s.err.get(), "stopped accepting; 1 connection open"));
  // Sooner than the 15 s the first one allows.
  s.child.signal(SIGTERM);
  const auto how = s.child.waitFor(10s);
  ASSERT_TRUE(how) << "a second SIGTERM did not end the service";
  EXPECT_EQ(how->code, 0);
  EXPECT_TRUE(idle.closedByServer());
  const auto rest = linesOf(kst::testing::readAll(s.err.get(), 5s).value_or(""));
  EXPECT_EQ(rest, (std::vector<std::string>{"kestrix-speedtest-server: closing 1 connection still open",
                                            "kestrix-speedtest-server: stopped"}));
}

TEST(ServiceDrain, TheDrainTimeoutBoundsIt) {
  const struct {
    const char* timeout;
    std::chrono::seconds atLeast;
    std::vector<std::string> lines;  // after the start line
  } cases[] = {
      {"1", 1s,
       {"kestrix-speedtest-server: stopped accepting; 1 connection open may finish within 1 s",
        "kestrix-speedtest-server: closing 1 connection still open",
        "kestrix-speedtest-server: stopped"}},
      {"0", 0s, {"kestrix-speedtest-server: stopped"}},
  };
  for (const auto& c : cases) {
    auto s = startService({"--drain-timeout", c.timeout});
    ASSERT_NE(s.port, 0);
    serviceClient idle("127.0.0.1", s.port);
    ASSERT_TRUE(idle.send(kst::testing::getRequest("/latency")));
    ASSERT_EQ(idle.read().value_or(kst::testing::httpReply{}).status, 204);
    const auto signalled = std::chrono::steady_clock::now();
    s.child.signal(SIGTERM);
    const auto how = s.child.waitFor(10s);
    ASSERT_TRUE(how) << "--drain-timeout " << c.timeout << ": the service did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, c.atLeast) << c.timeout;
    EXPECT_EQ(how->code, 0);
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(linesOf(kst::testing::readAll(s.err.get(), 5s).value_or("")), c.lines) << c.timeout;
  }
}

// A test that is under way when the service is told to stop, as at a
// package upgrade, ends with its result.
class ServiceDrainClient : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceDrainClient, ATestStartedBeforeTheSignalPasses) {
  auto s = startService({});
  ASSERT_NE(s.port, 0);
  auto outPipe = kst::testing::makePipe();
  auto errPipe = kst::testing::makePipe();
  kst::testing::launchSpec spec;
  spec.path = KST_CLIENT_BIN;
  spec.argv = {"kestrix-speedtest", GetParam()};
  spec.env = kst::testing::environmentWith(
      {"KESTRIX_SPEEDTEST_URL=http://127.0.0.1:" + std::to_string(s.port),
       "KESTRIX_SPEEDTEST_PARENT_PID=" + std::to_string(::getpid())});
  spec.stdoutFd = outPipe.write.get();
  spec.stderrFd = errPipe.write.get();
  auto client = kst::testing::launch(spec);
  outPipe.write.reset();
  errPipe.write.reset();
  // The stop comes 2.5 s into the test: this wait is the scenario.
  std::this_thread::sleep_for(2500ms);
  s.child.signal(SIGTERM);

  const auto clientEnd = client.waitFor(60s);
  ASSERT_TRUE(clientEnd) << "the test did not end";
  const auto out = kst::testing::readAll(outPipe.read.get(), 5s).value_or("");
  const auto err = kst::testing::readAll(errPipe.read.get(), 5s).value_or("");
  EXPECT_EQ(clientEnd->code, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_FALSE(out.empty());
  const auto serviceEnd = s.child.waitFor(30s);
  ASSERT_TRUE(serviceEnd) << "the service did not end after the test";
  EXPECT_EQ(serviceEnd->code, 0);
  const auto log = kst::testing::readAll(s.err.get(), 5s).value_or("");
  EXPECT_NE(log.find("stopped accepting; "), std::string::npos) << log;
  EXPECT_EQ(log.find("still open"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(BothDirections, ServiceDrainClient, ::testing::Values("down", "up"));

}  // namespace
}  // namespace kst::server
