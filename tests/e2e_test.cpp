// The program against the real service over loopback: whole runs in both
// directions and both output forms, over HTTP and HTTPS, and runs that fail.
// A whole run takes several seconds, so each is a test case of its own and
// the test runner can run them side by side.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::environmentWith;
using testing::exitStatus;
using testing::makePipe;
using testing::ownedFd;
using testing::serviceProcess;
using testing::testCa;

struct ran {
  exitStatus how;
  std::string out;
  std::string err;
};

// Runs the program to its end with `set` added to our environment and the
// variables in `drop` removed.
ran runClient(const std::vector<std::string>& args, const std::vector<std::string>& set,
              const std::vector<std::string>& drop = {}) {
  auto out = makePipe();
  auto err = makePipe();
  std::vector<std::string> argv{KST_CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = testing::launch({.path = KST_CLIENT_BIN,
                                .argv = argv,
                                .env = environmentWith(set, drop),
                                .stdoutFd = out.write.get(),
                                .stderrFd = err.write.get()});
  out.write.reset();
  err.write.reset();
  // A run lasts seconds; this bound only keeps a hung program from hanging
  // the test. Its single line of standard error cannot fill the pipe.
  ran r;
  const auto text = testing::readAll(out.read.get(), 90s);
  if (!text) {
    ADD_FAILURE() << "the program was still writing after 90 s";
    return r;
  }
  r.out = *text;
  r.err = testing::readAll(err.read.get());
  r.how = child.wait();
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

// A reading as the program prints it: one decimal below 10 (where 9.96
// rounds up to "10.0"), none from 10 up.
bool isReading(const std::string& line) {
  static const std::regex shape(R"(\d\.\d|10\.0|[1-9]\d+)");
  return std::regex_match(line, shape);
}

// A failed run: exactly one failure line on standard error, status 1, and
// nothing at all on standard output.
void expectFailed(const ran& r) {
  EXPECT_EQ(r.how.signal, 0);
  EXPECT_EQ(r.how.code, 1);
  EXPECT_EQ(r.out, "");
  static const std::regex line(R"(Speed test failed: [^\n]+\n)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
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

  // Numbers as JSON writes them: plain, with no exponent, trailing zeros or
  // trailing point at these magnitudes.
  static const std::regex record(
      R"(\{"bytes":(0|[1-9]\d*),"seconds":((?:0|[1-9]\d*)(?:\.\d*[1-9])?),)"
      R"("mbps":((?:0|[1-9]\d*)(?:\.\d*[1-9])?),"connections":([1-9]\d*)\}\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, record)) << r.out;
  const std::int64_t bytes = std::stoll(m[1].str());
  const double seconds = std::strtod(m[2].str().c_str(), nullptr);
  const double mbps = std::strtod(m[3].str().c_str(), nullptr);
  EXPECT_GT(bytes, 0);
  if (c.word == "down") {
    EXPECT_EQ(m[2].str(), "5") << "a download is counted over the whole window";
  } else {
    // Counted from the sockets at the window's end, or earlier when every
    // connection had stopped before it.
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 5);
  }
  EXPECT_DOUBLE_EQ(mbps, static_cast<double>(bytes) * 8 / seconds / 1e6);
  EXPECT_EQ(std::stoi(m[4].str()), c.connections.value_or(8));
}

INSTANTIATE_TEST_SUITE_P(
    OverLoopback, CompletedRun,
    ::testing::Values(completedRun{"DownPlain", "down", false, false, std::nullopt, false},
                      completedRun{"UpPlainNamingItsParent", "up", false, false, 3, true},
                      completedRun{"DownJson", "down", true, false, 4, false},
                      completedRun{"UpJsonDefaultConnections", "up", true, false, std::nullopt, false},
                      completedRun{"UpJsonHttps", "up", true, true, 2, false}),
    [](const auto& row) { return row.param.name; });

// A loopback port that refuses connections: bound, so nothing else takes it
// while the test runs, but not listening.
class closedPort {
 public:
  closedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  ownedFd fd_;
  std::uint16_t port_ = 0;
};

TEST(FailedRun, OneFailureLineAndNoResult) {
  const closedPort closed;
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

}  // namespace
}  // namespace kst
