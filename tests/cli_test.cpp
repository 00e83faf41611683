// The command line: its grammar, what it prints where, its exit statuses, and
// the built program's behaviour on its output streams.
#include <cmath>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "main/format.hpp"
#include "support/process.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::makePipe;
using testing::ownedFd;
using testing::readAll;

// ---- cli in this process, with the configuration and the run faked ----

const std::string usage(usageLine);
// Matched byte for byte, newline included, against both the in-process call and the built program,
// so a new version number has to be entered here too.
const std::string version = "kestrix-speedtest 0.2.2\n";

// Stands in for configFromEnv and run, and records how it was called.
struct fakeCalls {
  error configErr{};
  runResult outcome{};
  std::vector<double> readings{};  // passed to the progress callback, if any

  int configReads = 0;
  int runs = 0;
  // Starts at a mode that neither down nor up selects, so a run that never happened cannot pass
  // for one of them.
  mode ranMode = modeProbe;
  bool hadProgress = false;
  std::int64_t ranConnections = 0;
  bool scopeLive = false;

  // The two callbacks hold a pointer to this object, so it must outlive the returned cliCalls. The
  // counters are not reset between calls; a test that expects a count of one makes a fresh object
  // for each row.
  cliCalls calls() {
    return cliCalls{
        .readConfig =
            [this] {
              ++configReads;
              config cfg = defaultConfig();
              // Differs from the default of 8, so a run handed a fresh default configuration
              // instead of the one read here would show.
              cfg.connections = 3;
              return std::pair{cfg, configErr};
            },
        .runTest =
            [this](const scope& sc, mode m, progressFunc progress, config cfg) {
              ++runs;
              ranMode = m;
              hadProgress = static_cast<bool>(progress);
              ranConnections = cfg.connections;
              scopeLive = !sc.done() && !sc.deadline();
              // The JSON form passes an empty callback, so the readings are simply not delivered
              // there. In the plain form they all arrive before the outcome is returned, which
              // fixes their place ahead of the final rate.
              if (progress) {
                for (double v : readings) progress(v);
              }
              return outcome;
            },
    };
  }
};

struct printed {
  // Not a status any row expects, so a result that was never filled in fails the comparison.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs cli to its end before anything is read from the pipes. What it prints must therefore fit in
// a pipe's buffer, as these few short lines do; a longer output would block the write with no
// reader to empty it.
printed callCli(std::vector<std::string_view> args, const cliCalls& calls) {
  auto out = makePipe();
  auto err = makePipe();
  printed p;
  p.status = cli(args, out.write.get(), err.write.get(), calls);
  // A pipe reports its end only when the last write end is closed. With these still open, reading
  // to the end would wait forever.
  out.write.reset();
  err.write.reset();
  p.out = readAll(out.read.get());
  p.err = readAll(err.read.get());
  return p;
}

runResult succeeded(std::int64_t bytes, std::int64_t connections, double seconds, double mbps) {
  return {.bytes = bytes, .connections = connections, .err = {}, .seconds = seconds, .mbps = mbps};
}

// Sets three of the report's figures and leaves jitter and loadedTcpRtt unset, so the JSON row can
// show that a missing figure is printed as null, not left out.
runResult withLatency(runResult r) {
  r.latency = latencyReport{.idle = 1.2, .loaded = 118.4, .loadedP90 = 131};
  return r;
}

runResult failed(error err) { return {.bytes = 0, .connections = 0, .err = std::move(err), .seconds = 0, .mbps = 0}; }

// The configuration always fails here, so a row that reads it shows.
TEST(Cli, GrammarDecidesBeforeConfiguration) {
  struct row {
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
    bool readsConfig;
  };
  // Hides the helper function of the same name within this test.
  const std::string failed = "Speed test failed: bad configuration\n";
  // Words are matched exactly: case counts, blanks are not trimmed, and --json is taken only once
  // and only after a direction. The last four rows are the well-formed ones, and they get as far
  // as the configuration.
  const row rows[] = {
      {{"--version"}, 0, version, "", false},
      {{}, 2, "", usage, false},
      {{""}, 2, "", usage, false},
      {{"--json"}, 2, "", usage, false},
      {{"--json", "down"}, 2, "", usage, false},
      {{"down", "--JSON"}, 2, "", usage, false},
      {{"down", "-json"}, 2, "", usage, false},
      {{"Down"}, 2, "", usage, false},
      {{"UP", "--json"}, 2, "", usage, false},
      {{"down "}, 2, "", usage, false},
      {{"--version", "extra"}, 2, "", usage, false},
      {{"--version", "--json"}, 2, "", usage, false},
      {{"down", "--json", "extra"}, 2, "", usage, false},
      {{"up", "--json", "--json"}, 2, "", usage, false},
      {{"down"}, 1, "", failed, true},
      {{"up"}, 1, "", failed, true},
      {{"down", "--json"}, 1, "", failed, true},
      {{"up", "--json"}, 1, "", failed, true},
  };
  for (const auto& r : rows) {
    std::string name;
    // The brackets make an empty word or a trailing blank visible in a failure message.
    for (auto a : r.args) name += "[" + std::string(a) + "]";
    SCOPED_TRACE(name);
    fakeCalls fake{.configErr = error("bad configuration")};
    const printed p = callCli(r.args, fake.calls());
    EXPECT_EQ(p.status, r.status);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
    EXPECT_EQ(fake.configReads, r.readsConfig ? 1 : 0);
    EXPECT_EQ(fake.runs, 0);
  }
}

TEST(Cli, RunOutcomesAndWhatIsPrinted) {
  struct row {
    std::string name;
    std::vector<std::string_view> args;
    runResult outcome;
    std::vector<double> readings;
    int status;
    std::string out;
    std::string err;
  };
  // JSON has no way to write a NaN, so a run that itself succeeded still ends with status 1 and an
  // empty standard output.
  const double nan = std::nan("");
  // The first row covers the number format: 1.234 becomes 1.2, 12.5 becomes 12 with no decimals,
  // -3 is held at 0.0, and 99.96 becomes 100. The JSON row is given readings as well, so that
  // printing them by mistake would show.
  const row rows[] = {
      {"plain form prints readings then the final rate",
       {"down"}, succeeded(1, 8, 5, 99.96), {1.234, 12.5, -3}, 0,
       "1.2\n12\n0.0\n100\n", ""},
      {"json form prints one record and no readings",
       {"up", "--json"}, succeeded(62'500'000, 8, 5, 100), {1.5, 2.5}, 0,
       "{\"bytes\":62500000,\"seconds\":5,\"mbps\":100,\"connections\":8}\n", ""},
      {"json form with a latency report",
       {"down", "--json"}, withLatency(succeeded(62'500'000, 8, 5, 100)), {}, 0,
       "{\"bytes\":62500000,\"seconds\":5,\"mbps\":100,\"connections\":8,\"latency\":{\"idle\":1.2,"
       "\"loaded\":118.4,\"loadedP90\":131,\"jitter\":null,\"loadedTcpRtt\":null}}\n", ""},
      {"a latency report leaves the plain form alone",
       {"down"}, withLatency(succeeded(1, 8, 5, 99.96)), {1.234}, 0, "1.2\n100\n", ""},
      {"zero-length plain", {"up"}, succeeded(0, 8, 0, 0), {}, 0, "0.0\n", ""},
      {"zero-length json", {"down", "--json"}, succeeded(0, 8, 0, 0), {}, 0,
       "{\"bytes\":0,\"seconds\":0,\"mbps\":0,\"connections\":8}\n", ""},
      {"plain failure keeps the readings already written",
       {"up"}, failed(error("boom")), {3}, 1, "3.0\n", "Speed test failed: boom\n"},
      {"json failure writes nothing to stdout",
       {"down", "--json"}, failed(error("boom", error("inner"))), {}, 1, "", "Speed test failed: boom: inner\n"},
      {"unencodable result is a failure",
       {"down", "--json"}, succeeded(1, 8, 5, nan), {}, 1, "",
       "Speed test failed: " + errNonFinite.message() + "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeCalls fake{.outcome = r.outcome, .readings = r.readings};
    const printed p = callCli(r.args, fake.calls());
    EXPECT_EQ(p.status, r.status);
    EXPECT_EQ(p.out, r.out);
    EXPECT_EQ(p.err, r.err);
    // Enough to tell the forms apart here, since each row is a direction alone or a direction
    // followed by --json.
    const bool json = r.args.size() == 2;
    EXPECT_EQ(fake.runs, 1);
    EXPECT_EQ(fake.ranMode, r.args[0] == "down" ? modeDown : modeUp);
    EXPECT_EQ(fake.hadProgress, !json);
    EXPECT_EQ(fake.ranConnections, 3) << "the run gets the configuration that was read";
    EXPECT_TRUE(fake.scopeLive) << "the run gets the background scope";
  }
}

TEST(Cli, WriteErrorsLeaveTheStatusAlone) {
  // Opening /dev/full works, but each write to it fails for lack of space. The second call below
  // uses descriptor -1 instead, where writes fail because nothing is open.
  ownedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  struct row {
    std::vector<std::string_view> args;
    int status;
  };
  const row rows[] = {{{"--version"}, 0}, {{"down"}, 0}, {{"up", "--json"}, 0}, {{"bogus"}, 2}};
  for (const auto& r : rows) {
    fakeCalls fake{.outcome = succeeded(1, 1, 1, 1), .readings = {1}};
    EXPECT_EQ(cli(r.args, full.get(), full.get(), fake.calls()), r.status);
    EXPECT_EQ(cli(r.args, -1, -1, fake.calls()), r.status);
  }
}

// ---- the built program ----

enum class sink { pipe, closedPipe, full };
// An ignored signal stays ignored across exec, and a blocked one stays blocked, so a program can
// inherit either state from whoever started it.
enum class pipeSignal { byDefault, ignored, blocked };

// The defaults describe an ordinary start with both streams captured, so a row names only what it
// changes; an empty one runs the program with no words.
struct launch {
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // NAME=value, on top of ours minus KESTRIX_SPEEDTEST_*
  sink out = sink::pipe;
  sink err = sink::pipe;
  pipeSignal sigpipe = pipeSignal::byDefault;
  bool emptyArgv = false;  // not even a program name
};

// A sink other than a pipe to capture, or none when the stream is captured.
ownedFd sinkFd(sink s) {
  switch (s) {
    case sink::pipe:
      return {};
    case sink::closedPipe:
      return std::move(makePipe().write);  // its read end is closed at once
    case sink::full:
      return ownedFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  }
  return {};
}

testing::ran launchClient(const launch& l) {
  std::vector<std::string> argv;
  if (!l.emptyArgv) {
    argv.emplace_back(KST_CLIENT_BIN);
    argv.insert(argv.end(), l.args.begin(), l.args.end());
  }
  // Only the descriptor numbers are handed to run, so these owners have to stay alive until it
  // returns.
  const ownedFd outFd = sinkFd(l.out);
  const ownedFd errFd = sinkFd(l.err);
  // The path is given apart from the argument vector, which lets the program be started even when
  // that vector is empty.
  return testing::run({.path = KST_CLIENT_BIN,
                       .argv = argv,
                       .env = testing::environmentWith(l.env),
                       .stdoutFd = outFd.get(),
                       .stderrFd = errFd.get(),
                       .beforeExec =
                           [&l] {
                             // Done in the hook that runs before exec, so that the program
                             // inherits the setting while the test process keeps its own.
                             if (l.sigpipe == pipeSignal::ignored) ::signal(SIGPIPE, SIG_IGN);
                             if (l.sigpipe == pipeSignal::blocked) {
                               // With SIGPIPE blocked, a write to a broken pipe only leaves the
                               // signal pending and returns an error. The program has to unblock
                               // it to be ended by it.
                               sigset_t set;
                               sigemptyset(&set);
                               sigaddset(&set, SIGPIPE);
                               ::sigprocmask(SIG_BLOCK, &set, nullptr);
                             }
                           }},
                      30s);
}

TEST(Program, FormsStatusesAndStreams) {
  struct row {
    std::string name;
    launch l;
    int status;
    std::string out;
    std::string err;
  };
  // The program is started by this process, so this is the parent it should find.
  const std::string self = std::to_string(::getpid());
  // The rows also fix the order of checks. A wrong parent ends the program with status 1 and no
  // output even when the words are bad, so that check comes before the grammar; the grammar in
  // turn comes before the configuration, whose errors do not show in the version and usage rows.
  const row rows[] = {
      {"version", {.args = {"--version"}}, 0, version, ""},
      {"version ignores an invalid configuration",
       {.args = {"--version"}, .env = {"KESTRIX_SPEEDTEST_CONNECTIONS=0", "KESTRIX_SPEEDTEST_URL=ftp://x"}}, 0,
       version, ""},
      {"no words", {}, 2, "", usage},
      {"empty argument vector", {.emptyArgv = true}, 2, "", usage},
      {"unknown word with an invalid configuration",
       {.args = {"Down"}, .env = {"KESTRIX_SPEEDTEST_CONNECTIONS=abc"}}, 2, "", usage},
      {"third word with an invalid configuration",
       {.args = {"up", "--json", "extra"}, .env = {"KESTRIX_SPEEDTEST_CONNECTIONS=0"}}, 2, "", usage},
      {"parent named rightly",
       {.args = {"--version"}, .env = {"KESTRIX_SPEEDTEST_PARENT_PID=" + self}}, 0, version, ""},
      {"another process named as parent",
       {.args = {"--version"}, .env = {"KESTRIX_SPEEDTEST_PARENT_PID=1"}}, 1, "", ""},
      {"another process named as parent, bad words",
       {.args = {"bogus"}, .env = {"KESTRIX_SPEEDTEST_PARENT_PID=1"}}, 1, "", ""},
      {"write errors ignored: version", {.args = {"--version"}, .out = sink::full}, 0, "", ""},
      {"write errors ignored: usage", {.err = sink::full}, 2, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto e = launchClient(r.l);
    // Separates a program that exited by itself from one ended by a signal, which would have no
    // exit status to compare.
    EXPECT_EQ(e.how.signal, 0);
    EXPECT_EQ(e.how.code, r.status);
    EXPECT_EQ(e.out, r.out);
    EXPECT_EQ(e.err, r.err);
  }
}

TEST(Program, ConfigurationErrorIsAFailureLine) {
  const auto e = launchClient({.args = {"down", "--json"}, .env = {"KESTRIX_SPEEDTEST_CONNECTIONS=0"}});
  EXPECT_EQ(e.how.code, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "Speed test failed: connection count must be 1..16\n");
}

// A reader that went away ends the program by SIGPIPE, whatever the parent
// left SIGPIPE set to.
TEST(Program, BrokenPipeEndsBySigpipe) {
  struct row {
    std::string name;
    launch l;
  };
  // The stdout rows ask for the version, which is written there; the stderr rows give no words, so
  // that the usage line goes to the closed pipe. A row that wrote nothing to its closed stream
  // would never raise the signal.
  const row rows[] = {
      {"stdout, default", {.args = {"--version"}, .out = sink::closedPipe}},
      {"stdout, ignored", {.args = {"--version"}, .out = sink::closedPipe, .sigpipe = pipeSignal::ignored}},
      {"stdout, blocked", {.args = {"--version"}, .out = sink::closedPipe, .sigpipe = pipeSignal::blocked}},
      {"stderr, ignored", {.err = sink::closedPipe, .sigpipe = pipeSignal::ignored}},
      {"stderr, blocked", {.err = sink::closedPipe, .sigpipe = pipeSignal::blocked}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto e = launchClient(r.l);
    EXPECT_EQ(e.how.signal, SIGPIPE);
    // A process ended by a signal has no exit code, and -1 stands for that.
    EXPECT_EQ(e.how.code, -1);
  }
}

}  // namespace
}  // namespace kst
