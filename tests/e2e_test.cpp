// The program against the real service over loopback: whole runs in both
// directions and both output forms, over HTTP and HTTPS, through an https
// proxy, and runs that fail.
// A whole run takes several seconds, so each is a test case of its own and
// the test runner can run them side by side.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/forward_proxy.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::environmentWith;
using testing::ran;
using testing::refusedPort;
using testing::serviceProcess;
using testing::testCa;

// Runs the program to its end, in our environment with the NAME=value entries
// of `set` in place and the variables named in `drop` removed. A run lasts
// seconds; the bound only keeps a hung program from hanging the test.
ran runClient(const std::vector<std::string>& args, const std::vector<std::string>& set,
              const std::vector<std::string>& drop = {}) {
  std::vector<std::string> argv{KST_CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ran r = testing::run({.path = KST_CLIENT_BIN, .argv = argv, .env = environmentWith(set, drop)}, 90s);
  if (r.timedOut) ADD_FAILURE() << "the program had not ended after 90 s";
  return r;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  if (from != text.size()) ADD_FAILURE() << "output does not end with a newline: " << text;
  return lines;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A whole number in plain digits, without leading zeros.
bool isInteger(std::string_view s) { return allDigits(s) && (s == "0" || s[0] != '0'); }

// A number as JSON writes it at the magnitudes of a run: plain notation, with
// no exponent, no trailing zeros and no trailing point.
bool isPlainNumber(std::string_view s) {
  const auto point = s.find('.');
  if (point == std::string_view::npos) return isInteger(s);
  const auto fraction = s.substr(point + 1);
  return isInteger(s.substr(0, point)) && allDigits(fraction) && fraction.back() != '0';
}

// A reading as the program prints it: one decimal below 10 (where 9.96
// rounds up to "10.0"), none from 10 up.
bool isReading(std::string_view s) {
  if (s.size() == 3 && s[1] == '.') return allDigits(s.substr(0, 1)) && allDigits(s.substr(2));
  if (s == "10.0") return true;
  return s.size() >= 2 && isInteger(s);
}

// The values of the JSON record, keys in their order, when `text` is exactly
// that record and one newline.
std::optional<std::array<std::string, 4>> recordValues(std::string_view text) {
  static constexpr std::array<std::string_view, 4> keys{"bytes", "seconds", "mbps", "connections"};
  const auto take = [&text](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  std::array<std::string, 4> values;
  if (!take("{")) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((i > 0 && !take(",")) || !take("\"") || !take(keys[i]) || !take("\":")) return std::nullopt;
    const auto end = std::min(text.find_first_of(",}"), text.size());
    values[i] = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  if (text != "}\n") return std::nullopt;
  return values;
}

// A failed run: exactly one failure line on standard error, status 1, and
// nothing at all on standard output.
void expectFailed(const ran& r) {
  EXPECT_EQ(r.how.signal, 0);
  EXPECT_EQ(r.how.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "Speed test failed: ";
  EXPECT_TRUE(r.err.starts_with(prefix) && r.err.size() > prefix.size() + 1 && r.err.find('\n') == r.err.size() - 1)
      << r.err;
}

struct completedRun {
  std::string name;
  std::string word;  // "down" or "up"
  bool json;
  bool tls;
  std::optional<int> connections;  // unset: the program's default of 8
  bool namesParent;                // names this process in KESTRIX_SPEEDTEST_PARENT_PID
};

void PrintTo(const completedRun& c, std::ostream* os) { *os << c.name; }

class CompletedRun : public ::testing::TestWithParam<completedRun> {};

TEST_P(CompletedRun, ReportsItsMeasurement) {
  const completedRun& c = GetParam();
  std::optional<testCa> ca;
  std::optional<serviceProcess::tlsFiles> tls;
  if (c.tls) {
    ca.emplace();
    tls = serviceProcess::tlsFiles{ca->certFile(), ca->keyFile()};
  }
  const serviceProcess service(KST_SERVER_BIN, tls);

  // Over https the name "localhost" is what the certificate names.
  std::vector<std::string> set{c.tls ? "KESTRIX_SPEEDTEST_URL=https://localhost:" + std::to_string(service.port())
                                     : "KESTRIX_SPEEDTEST_URL=http://127.0.0.1:" + std::to_string(service.port())};
  std::vector<std::string> drop;
  if (c.tls) {
    set.push_back("SSL_CERT_FILE=" + ca->caFile());
    drop.push_back("SSL_CERT_DIR");
  }
  if (c.connections) set.push_back("KESTRIX_SPEEDTEST_CONNECTIONS=" + std::to_string(*c.connections));
  if (c.namesParent) set.push_back("KESTRIX_SPEEDTEST_PARENT_PID=" + std::to_string(::getpid()));
  std::vector<std::string> args{c.word};
  if (c.json) args.emplace_back("--json");

  const ran r = runClient(args, set, drop);
  EXPECT_EQ(r.how.signal, 0);
  EXPECT_EQ(r.how.code, 0);
  EXPECT_EQ(r.err, "");

  if (!c.json) {
    const auto lines = linesOf(r.out);
    // Live readings come every 250 ms of a 5 s window; a few are enough to
    // tell them from a lone result, even on a busy machine.
    EXPECT_GE(lines.size(), 4u) << r.out;
    for (const auto& line : lines) EXPECT_TRUE(isReading(line)) << "line \"" << line << "\" in\n" << r.out;
    if (!lines.empty()) {
      EXPECT_GT(std::strtod(lines.back().c_str(), nullptr), 0) << "final " << lines.back();
    }
    return;
  }

  const auto values = recordValues(r.out);
  ASSERT_TRUE(values) << r.out;
  const auto& [bytesText, secondsText, mbpsText, connectionsText] = *values;
  ASSERT_TRUE(isInteger(bytesText) && isPlainNumber(secondsText) && isPlainNumber(mbpsText) &&
              isInteger(connectionsText))
      << r.out;
  const std::int64_t bytes = std::stoll(bytesText);
  const double seconds = std::strtod(secondsText.c_str(), nullptr);
  const double mbps = std::strtod(mbpsText.c_str(), nullptr);
  EXPECT_GT(bytes, 0);
  if (c.word == "down") {
    EXPECT_EQ(secondsText, "5") << "a download is counted over the whole window";
  } else {
    // Counted from the sockets at the window's end, or earlier when every
    // connection had stopped before it.
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 5);
  }
  EXPECT_DOUBLE_EQ(mbps, static_cast<double>(bytes) * 8 / seconds / 1e6);
  EXPECT_EQ(connectionsText, std::to_string(c.connections.value_or(8)));
}

INSTANTIATE_TEST_SUITE_P(
    OverLoopback, CompletedRun,
    ::testing::Values(completedRun{"DownPlain", "down", false, false, std::nullopt, false},
                      completedRun{"UpPlainNamingItsParent", "up", false, false, 3, true},
                      completedRun{"DownJson", "down", true, false, 4, false},
                      completedRun{"UpJsonDefaultConnections", "up", true, false, std::nullopt, false},
                      completedRun{"UpJsonHttps", "up", true, true, 2, false}),
    [](const auto& row) { return row.param.name; });

TEST(FailedRun, OneFailureLineAndNoResult) {
  const refusedPort closed;
  const testCa ca;
  const serviceProcess tlsService(KST_SERVER_BIN, serviceProcess::tlsFiles{ca.certFile(), ca.keyFile()});
  const std::string refused = "KESTRIX_SPEEDTEST_URL=http://127.0.0.1:" + std::to_string(closed.port());
  // Without SSL_CERT_FILE only the system's roots are trusted, and the test
  // CA is none of them.
  const std::string untrusted = "KESTRIX_SPEEDTEST_URL=https://localhost:" + std::to_string(tlsService.port());
  const std::vector<std::string> systemRoots{"SSL_CERT_FILE", "SSL_CERT_DIR"};

  struct row {
    std::string name;
    std::vector<std::string> args;
    std::string url;
  };
  const row rows[] = {
      {"service not listening, down", {"down"}, refused},
      {"service not listening, up --json", {"up", "--json"}, refused},
      {"certificate not trusted, up", {"up"}, untrusted},
      {"certificate not trusted, down --json", {"down", "--json"}, untrusted},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    expectFailed(runClient(r.args, {r.url}, systemRoots));
  }
}

// Through an https proxy, both ways. HTTP_PROXY names it for an http service
// under a name that only the proxy resolves (the test proxy takes every
// request to this machine), since the proxy rule sends localhost and the
// names under it direct; every request then goes over TLS to the proxy, and
// the upload is counted from the service's acknowledgements.
class ProxiedRun : public ::testing::TestWithParam<const char*> {};

TEST_P(ProxiedRun, ThroughAnHttpsProxy) {
  const testCa ca;
  const serviceProcess service(KST_SERVER_BIN);
  testing::forwardProxy proxy({.tls = testing::scriptedServer::tlsFiles{ca.certFile(), ca.keyFile()}});
  const std::string base = "http://speedtest.test:" + std::to_string(service.port());
  const std::vector<std::string> set{"KESTRIX_SPEEDTEST_URL=" + base, "KESTRIX_SPEEDTEST_CONNECTIONS=2",
                                     "HTTP_PROXY=https://localhost:" + std::to_string(proxy.port()),
                                     "SSL_CERT_FILE=" + ca.caFile()};
  const std::vector<std::string> drop{"SSL_CERT_DIR", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                      "NO_PROXY",     "no_proxy",   "REQUEST_METHOD"};
  const ran r = runClient({GetParam(), "--json"}, set, drop);
  EXPECT_EQ(r.how.signal, 0);
  EXPECT_EQ(r.how.code, 0);
  EXPECT_EQ(r.err, "");
  const auto values = recordValues(r.out);
  ASSERT_TRUE(values) << r.out;
  EXPECT_GT(std::stoll((*values)[0]), 0);
  EXPECT_EQ((*values)[3], "2");
  const auto seen = proxy.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_TRUE(s.target.starts_with(base + "/")) << s.method << " " << s.target;
  EXPECT_GE(proxy.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Both, ProxiedRun, ::testing::Values("down", "up"),
                         [](const auto& row) { return std::string(row.param); });

// The latency option: only the exact value 1 adds the latency object, after
// "connections", with its five keys in order, each a plain number or null;
// every other value leaves the record exactly the four keys, and the plain
// form is readings only either way.
TEST(LatencyOption, OneKeyMoreOnlyWhenAskedFor) {
  const testCa ca;
  const serviceProcess service(KST_SERVER_BIN, serviceProcess::tlsFiles{ca.certFile(), ca.keyFile()});
  const std::string url = "KESTRIX_SPEEDTEST_URL=https://localhost:" + std::to_string(service.port());
  struct row {
    std::string value;
    std::vector<std::string> args;
    bool reported;
  };
  const row rows[] = {
      {"1", {"down", "--json"}, true},
      {"1", {"up", "--json"}, true},
      {"1", {"up"}, false},
      {"true", {"down", "--json"}, false},
  };
  const std::string marker = ",\"latency\":{";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value + " " + r.args[0] + (r.args.size() > 1 ? " --json" : ""));
    const ran run = runClient(r.args, {url, "SSL_CERT_FILE=" + ca.caFile(), "KESTRIX_SPEEDTEST_LATENCY=" + r.value,
                                       "KESTRIX_SPEEDTEST_CONNECTIONS=2"},
                              {"SSL_CERT_DIR"});
    EXPECT_EQ(run.how.code, 0);
    EXPECT_EQ(run.err, "");
    if (r.args.size() == 1) {
      for (const auto& line : linesOf(run.out)) EXPECT_TRUE(isReading(line)) << line;
      continue;
    }
    const auto at = run.out.find(marker);
    if (!r.reported) {
      EXPECT_EQ(at, std::string::npos) << run.out;
      EXPECT_TRUE(recordValues(run.out)) << run.out;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << run.out;
    const auto values = recordValues(run.out.substr(0, at) + "}\n");
    ASSERT_TRUE(values) << run.out;
    EXPECT_EQ((*values)[3], "2") << "the probing connection is not counted";
    std::string_view rest = std::string_view(run.out).substr(at + marker.size());
    bool first = true;
    for (const std::string_view key : {"idle", "loaded", "loadedP90", "jitter", "loadedTcpRtt"}) {
      const std::string expected = std::string(first ? "" : ",") + "\"" + std::string(key) + "\":";
      first = false;
      ASSERT_TRUE(rest.starts_with(expected)) << key << " in " << run.out;
      rest.remove_prefix(expected.size());
      const auto end = rest.find_first_of(",}");
      ASSERT_NE(end, std::string_view::npos) << run.out;
      const std::string_view value = rest.substr(0, end);
      EXPECT_TRUE(value == "null" || isPlainNumber(value)) << key << " = " << value;
      // Over loopback every probe answers, so the probe figures exist.
      if (key != "loadedTcpRtt") {
        EXPECT_NE(value, "null") << key;
      }
      rest.remove_prefix(end);
    }
    EXPECT_EQ(rest, "}}\n") << run.out;
  }
}

}  // namespace
}  // namespace kst
