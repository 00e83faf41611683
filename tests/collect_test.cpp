// kestrix-speedtest-collect: what it makes of each way a run of the program
// ends, the textfile it writes, and the program itself against a local
// service (both tests pass, both fail, the collector killed mid-run).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "main/collect/collect_metrics.hpp"
#include "main/collect/textfile_write.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::after;
using testing::fakeService;
using testing::request;
using testing::scriptedConn;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Collect, WhatARunGave) {
  struct tc {
    const char* name;
    clientExit exit;
    bool ok;
    std::string reason;
  };
  const std::vector<tc> cases{
      {"a record", {0, 0, R"({"bytes":625,"seconds":5,"mbps":0.001,"connections":8})" "\n", ""}, true, ""},
      {"a failure line",
       {1, 0, "", "Speed test failed: speed test connection timed out\n"},
       false,
       "speed test connection timed out"},
      {"the parent check refused", {1, 0, "", ""}, false, "the program did not take the collector for its parent"},
      {"a signal", {-1, SIGTERM, "", ""}, false, "ended by signal 15"},
      {"not started", {127, 0, "", "start x: no such file or directory"}, false,
       "exit status 127: start x: no such file or directory"},
      {"a record that is not one", {0, 0, "{\"bytes\":\"many\"}\n", ""}, false,
       "unreadable result: {\"bytes\":\"many\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const directionResult r = resultOf("upload", c.exit, 1000.5);
    EXPECT_EQ(r.direction, "upload");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.finishedAt, 1000.5);
    EXPECT_EQ(r.lastSuccess.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.bytes, 625);
      EXPECT_EQ(r.seconds, 5);
      EXPECT_EQ(r.connections, 8);
    }
  }
}

// Base units, one sample per direction; the figures only for a success, the
// reason (escaped as a label value) only for a failure; a success's time is
// read back from the file the next run replaces.
TEST(Collect, TheTextfile) {
  directionResult down{.direction = "download", .ok = true, .bytes = 1'000'000, .seconds = 4.5,
                       .connections = 8, .reason = {}, .finishedAt = 1700000000.25, .lastSuccess = 1700000000.25};
  directionResult up{.direction = "upload", .ok = false, .bytes = 0, .seconds = 0, .connections = 0,
                     .reason = "a \"quoted\" \\ reason\nover two lines", .finishedAt = 1700000010,
                     .lastSuccess = std::nullopt};
  const std::string text = metricsText({down, up});
  for (const char* line : {
           "# TYPE kestrix_speedtest_success gauge\n",
           "kestrix_speedtest_success{direction=\"download\"} 1\n",
           "kestrix_speedtest_success{direction=\"upload\"} 0\n",
           "kestrix_speedtest_throughput_bytes_per_second{direction=\"download\"} 222222.22222222222\n",
           "kestrix_speedtest_transferred_bytes{direction=\"download\"} 1000000\n",
           "kestrix_speedtest_duration_seconds{direction=\"download\"} 4.5\n",
           "kestrix_speedtest_connections{direction=\"download\"} 8\n",
           "kestrix_speedtest_last_run_timestamp_seconds{direction=\"upload\"} 1700000010\n",
           "kestrix_speedtest_last_success_timestamp_seconds{direction=\"download\"} 1700000000.25\n",
           "kestrix_speedtest_failure_info{direction=\"upload\",reason=\"a \\\"quoted\\\" \\\\ reason\\nover two lines\"} 1\n",
       }) {
    EXPECT_TRUE(contains(text, line)) << line << "\nnot in\n" << text;
  }
  for (const char* absent : {"throughput_bytes_per_second{direction=\"upload\"}",
                             "last_success_timestamp_seconds{direction=\"upload\"}", "failure_info{direction=\"download\""}) {
    EXPECT_FALSE(contains(text, absent)) << absent;
  }
  EXPECT_EQ(lastSuccesses(text), (std::map<std::string, double>{{"download", 1700000000.25}}));
  EXPECT_TRUE(lastSuccesses("").empty());
  EXPECT_TRUE(lastSuccesses("kestrix_speedtest_last_success_timestamp_seconds{direction=\"upload\"} soon\n").empty());
}

// A directory of its own for the textfile, removed at the end.
struct scratchDir {
  std::filesystem::path path;
  scratchDir() {
    char name[] = "/tmp/kst-collect-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~scratchDir() { std::filesystem::remove_all(path); }
  std::string file() const { return (path / "kestrix_speedtest.prom").string(); }
};

testing::launchSpec collector(const fakeService& svc, const std::string& output, std::vector<std::string> set = {}) {
  set.push_back("KESTRIX_SPEEDTEST_URL=" + svc.url());
  set.push_back("KESTRIX_SPEEDTEST_CONNECTIONS=2");
  return {.path = KST_COLLECT_BIN,
          .argv = {KST_COLLECT_BIN, "--output", output, "--client", KST_CLIENT_BIN},
          .env = testing::environmentWith(set, {"JOURNAL_STREAM"})};
}

TEST(Collect, BothTestsPass) {
  fakeService svc;
  scratchDir dir;
  const testing::ran r = testing::run(collector(svc, dir.file()), 90s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.how.code, 0) << r.err;
  const std::string text = readTextfile(dir.file()).value_or("");
  EXPECT_TRUE(contains(text, "kestrix_speedtest_success{direction=\"download\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "kestrix_speedtest_success{direction=\"upload\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "kestrix_speedtest_connections{direction=\"upload\"} 2\n")) << text;
  EXPECT_FALSE(contains(text, "failure_info"));
  // Only the textfile is left in the directory: the temporary one was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

// Failures are told on standard error, with the journal's warning priority
// under systemd, and in the textfile, which keeps the last success's time.
TEST(Collect, BothTestsFail) {
  fakeService svc;
  svc.on("/latency", [](const request&, scriptedConn& c) {
    return c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n") ? after::keepAlive : after::close;
  });
  scratchDir dir;
  {
    std::ofstream earlier(dir.file());
    earlier << "kestrix_speedtest_last_success_timestamp_seconds{direction=\"download\"} 1700000000\n";
  }
  const testing::ran r = testing::run(collector(svc, dir.file(), {"JOURNAL_STREAM=8:1234"}), 90s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.how.code, 1);
  const std::string reason = "unexpected speed test response: 500 Internal Server Error";
  EXPECT_EQ(r.err, "<4>kestrix-speedtest-collect: download failed: " + reason + "\n" +
                       "<4>kestrix-speedtest-collect: upload failed: " + reason + "\n");
  const std::string text = readTextfile(dir.file()).value_or("");
  EXPECT_TRUE(contains(text, "kestrix_speedtest_success{direction=\"download\"} 0\n")) << text;
  EXPECT_TRUE(contains(text, "kestrix_speedtest_failure_info{direction=\"upload\",reason=\"" + reason + "\"} 1\n"))
      << text;
  EXPECT_TRUE(contains(text, "kestrix_speedtest_last_success_timestamp_seconds{direction=\"download\"} 1700000000\n"))
      << text;
}

// The collector killed while a test runs: the program, its child, ends with
// it (its connection to the service closes), and the textfile stays as it was.
TEST(Collect, KilledMidRunTakesTheTestWithIt) {
  fakeService svc;
  std::promise<void> asked;
  std::atomic<bool> once{false};
  std::promise<void> closed;
  svc.on("/latency", [&](const request&, scriptedConn& c) {
    if (once.exchange(true)) return after::close;
    asked.set_value();
    c.waitClosed();
    closed.set_value();
    return after::close;
  });
  scratchDir dir;
  {
    std::ofstream earlier(dir.file());
    earlier << "before\n";
  }
  testing::childProcess child = testing::launch(collector(svc, dir.file()));
  ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);
  child.signal(SIGKILL);
  child.wait();
  EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(readTextfile(dir.file()).value_or(""), "before\n");
}

}  // namespace
}  // namespace kst
