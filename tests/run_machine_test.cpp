// The run's decisions stepped by hand: no tasks, no sockets, no clock. Each
// case feeds the machine a script of events and checks every answer.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "speedtest/post_latest.hpp"
#include "speedtest/rate.hpp"
#include "speedtest/run_errors.hpp"
#include "speedtest/run_machine.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using kind = runAction::kind;

// Both places that build a machine pass this window, so the scripts can put a worker's end before
// it closes (4500ms), exactly at its end (5s) or past it (7s).
constexpr duration window = 5s;
// Keeping the start away from the default time point leaves room for times before it. An event
// with an empty time, as failed() makes, then lies 1000 s before the start and cannot be mistaken
// for an end at t0.
const timePoint t0 = timePoint{} + 1000s;

// The offset may be negative: at(-1s) is a moment before the measurement began.
timePoint at(duration d) { return t0 + d; }

using machineEvent =
    std::variant<warmedEvent, startedEvent, endEvent, countEvent, deadlineEvent, tickEvent, tallyEvent>;

// Takes the machine by reference because each answer depends on the events already fed to it.
runAction feed(runMachine& m, const machineEvent& ev) {
  // The visit picks the resume overload for the event held, so a new alternative in machineEvent
  // compiles only if the machine can take it.
  return std::visit([&m](const auto& e) { return m.resume(e); }, ev);
}

// Turns the answer into a word so that a failed comparison prints "wait" or "tally". The switch
// has no default, which lets the compiler warn when a new kind is not listed here.
std::string kindName(kind k) {
  switch (k) {
    case kind::wait: return "wait";
    case kind::start: return "start";
    case kind::post: return "post";
    case kind::tally: return "tally";
    case kind::finish: return "finish";
  }
  return "?";
}

// A machine whose `n` workers all warmed up and whose measurement began at t0.
runMachine measuring(mode m, std::int64_t n, bool counted) {
  // The checks below are EXPECT and not ASSERT because a fatal assertion can only be used in a
  // function returning void. n must be at least 1, since the last warm-up outcome is what draws
  // the start answer.
  runMachine rm(m, n, window);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto a = rm.resume(warmedEvent{});
    // Only the outcome that completes the gathering is answered with start: for n = 2 the answers
    // are wait, then start.
    EXPECT_EQ(a.what, i + 1 < n ? kind::wait : kind::start);
  }
  EXPECT_EQ(rm.resume(startedEvent{t0, counted}).what, kind::wait);
  return rm;
}

// Events a test script is made of.
endEvent endedAt(duration d) { return endEvent{at(d), {}, false}; }
// An error end carries no time. The last flag decides its effect: false means the window was still
// open and the run ends at once, while in a socket-counted run true makes the error wait until the
// count is known.
endEvent failed(const error& e) { return endEvent{{}, e, false}; }
endEvent failedLate(const error& e) { return endEvent{{}, e, true}; }
// ok says whether the count holds a reading. Without one the byte number is ignored, as in
// count(1000, false), and the outcome is left to the workers' ends.
countEvent count(std::int64_t bytes, bool ok, bool anyStarted = true, error err = {}) {
  return countEvent{windowCount{bytes, ok, std::move(err)}, anyStarted};
}
// The first and fourth arguments are rival counts of the same run, so scripts give them different
// values, such as 16384 and 777, to show which one the result used.
tallyEvent tally(std::int64_t workers, bool anyAcked = true, bool anyStarted = true, std::int64_t sockets = 0,
                 bool socketsOk = false) {
  return tallyEvent{byteCounters{workers, sockets, socketsOk}, anyAcked, anyStarted};
}

struct step {
  machineEvent ev;
  kind want;             // the answer to this event
  bool sockets = false;  // with tally: whether the socket count is asked for
};

// If err is set, bytes and d are not read, and play() demands a result with all its numbers zero.
struct want {
  error err;  // none: success with the numbers below
  std::int64_t bytes = 0;
  duration d{0};
};

// The steps hold measurement events only, because play() has already taken the machine through the
// warm-up and the start.
struct script {
  const char* name;
  mode m;
  bool counted;
  std::vector<step> steps;  // the last one must answer finish
  want result;
};

// Runs one script from the start of the measurement to its finish, checking the answer at every
// step and then the whole result.
void play(const script& s) {
  SCOPED_TRACE(s.name);
  // Two workers, so in the scripts the second end is the one that completes the set; a successful
  // result must report 2 connections.
  runMachine rm = measuring(s.m, 2, s.counted);
  runAction a;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    a = feed(rm, s.steps[i].ev);
    // Fatal because later answers depend on the state reached here. It leaves only play(), so the
    // caller's loop still goes on to the next script.
    ASSERT_EQ(kindName(a.what), kindName(s.steps[i].want)) << "step " << i;
    if (a.what == kind::tally) {
      EXPECT_EQ(a.sockets, s.steps[i].sockets) << "step " << i;
    }
  }
  ASSERT_EQ(a.what, kind::finish);
  const runResult& r = a.result;
  // A failed run must not carry a partial count beside its error.
  if (s.result.err) {
    EXPECT_EQ(r.err, s.result.err) << r.err.message();
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(r.connections, 0);
    EXPECT_EQ(r.seconds, 0);
    EXPECT_EQ(r.mbps, 0);
    return;
  }
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.bytes, s.result.bytes);
  EXPECT_EQ(r.connections, 2);
  // The expected seconds and rate come from the library's own functions, so what is tested here is
  // which bytes and which duration the machine chose. ResultArithmetic checks the sums against
  // literal numbers.
  EXPECT_EQ(r.seconds, seconds(s.result.d));
  EXPECT_EQ(r.mbps, mbps(s.result.bytes, s.result.d));
}

// Two distinct errors let a script tell whose failure the run returned.
const error first("first worker's upload failed");
const error second("second worker's upload failed");

TEST(RunMachine, GathersWarmUpOutcomes) {
  const error refused("connection refused");
  // Both wrap the same timeout under their own text: the machine has to recognise the timeout
  // inside, yet return the wrapped error itself.
  const error dropped1("warm-up of worker 1", errConnectTimeout);
  const error dropped2("warm-up of worker 2", errConnectTimeout);
  struct tc {
    const char* name;
    std::vector<warmedEvent> outcomes;
    int finishesAt;       // the outcome that ends the gathering; -1: none
    kind want;            // the answer to that outcome (or to the last one)
    error err;            // with finish
    std::int64_t ready;   // with start
  };
  // An empty outcome is a ready worker; the second field says whether the worker had dialled. Only
  // a timeout without a dial drops a worker. The two all-dropped cases belong together: in the
  // first, the last error is also the first one, so the second, ending in dropped2, proves that
  // the last is kept.
  const std::vector<tc> cases{
      {"all ready", {{}, {}, {}}, -1, kind::start, {}, 3},
      {"never dialled: dropped", {{}, {errConnectTimeout, false}, {}}, -1, kind::start, {}, 2},
      {"a wrapped timeout without a dial: dropped", {{dropped1, false}, {}, {}}, -1, kind::start, {}, 2},
      {"dialled, then timed out: fails at once", {{}, {errConnectTimeout, true}, {}}, 1, kind::finish,
       errConnectTimeout, 0},
      {"another error fails at once, dialled or not", {{refused, false}, {}, {}}, 0, kind::finish, refused, 0},
      {"all dropped: the last dropped error", {{dropped1, false}, {dropped2, false}, {dropped1, false}}, 2,
       kind::finish, dropped1, 0},
      {"all dropped, last one differs", {{dropped1, false}, {dropped1, false}, {dropped2, false}}, 2,
       kind::finish, dropped2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runMachine rm(modeDown, static_cast<std::int64_t>(c.outcomes.size()), window);
    runAction a;
    int last = -1;
    for (const auto& o : c.outcomes) {
      a = rm.resume(o);
      ++last;
      // Nothing may be fed after the deciding answer, so last keeps the index of the outcome that
      // drew it.
      if (a.what != kind::wait) break;
    }
    // With -1 the whole list must be consumed: three outcomes give last = 2. With finishesAt = 1
    // the third outcome is never fed.
    EXPECT_EQ(last, c.finishesAt < 0 ? static_cast<int>(c.outcomes.size()) - 1 : c.finishesAt);
    ASSERT_EQ(kindName(a.what), kindName(c.want));
    if (c.want == kind::finish) {
      EXPECT_EQ(a.result.err, c.err) << a.result.err.message();
      EXPECT_EQ(a.result.connections, 0);
    } else {
      // Dropped workers are not counted as ready: three outcomes with one dropped leave 2.
      EXPECT_EQ(rm.ready(), c.ready);
    }
  }
}

// Uploads counted from the kernel's socket counts, two ready workers.
TEST(RunMachine, SocketCountedUpload) {
  // A good count finishes the run over the full window, whatever late errors came before. A count
  // without a reading waits for both ends; then the last late error fails the run, or a tally is
  // asked for. If both workers end cleanly before 5s, no count is awaited: ends at 4500ms and 3s
  // ask for a tally with sockets at once, giving 777 bytes over 4500ms.
  const std::vector<script> cases{
      {"a good count stands; the late error beside it changes nothing", modeUp, true,
       {{endedAt(5s), kind::wait}, {failedLate(first), kind::wait}, {count(1000, true), kind::finish}},
       {{}, 1000, window}},
      {"a good count arriving first ends the run at once", modeUp, true,
       {{count(1000, true), kind::finish}}, {{}, 1000, window}},
      {"a count without a reading lets the late error fail the run", modeUp, true,
       {{endedAt(5s), kind::wait}, {failedLate(first), kind::wait}, {count(1000, false), kind::finish}},
       {first}},
      {"a count without a reading before the late error", modeUp, true,
       {{count(0, false), kind::wait}, {endedAt(5s), kind::wait}, {failedLate(first), kind::finish}}, {first}},
      {"the last late error is the one returned", modeUp, true,
       {{failedLate(first), kind::wait}, {failedLate(second), kind::wait}, {count(0, false), kind::finish}},
       {second}},
      {"the last late error is the one returned, count first", modeUp, true,
       {{count(0, false), kind::wait}, {failedLate(first), kind::wait}, {failedLate(second), kind::finish}},
       {second}},
      {"ends at the window's end wait for the count", modeUp, true,
       {{endedAt(4s), kind::wait},
        {endedAt(5s), kind::wait},
        {tickEvent{at(5s), {}}, kind::post},
        {deadlineEvent{}, kind::wait},  // the wait for the count has no limit of its own
        {count(1000, true), kind::finish}},
       {{}, 1000, window}},
      {"a late error alone waits for the count, even when every end is early", modeUp, true,
       {{endedAt(1s), kind::wait}, {failedLate(first), kind::wait}, {count(1000, true), kind::finish}},
       {{}, 1000, window}},
      {"no reading and no late error: the workers' own count", modeUp, true,
       {{endedAt(5s), kind::wait}, {endedAt(5s), kind::wait}, {count(0, false), kind::tally},
        {tally(16384), kind::finish}},
       {{}, 16384, window}},
      {"a count that carries an error ends the run with it", modeUp, true,
       {{count(1000, true, true, first), kind::finish}}, {first}},
      {"a good count but no upload ever started", modeUp, true,
       {{count(1000, true, false), kind::finish}}, {errTooSlow}},
      {"all ended early: the socket count now, over the latest end", modeUp, true,
       {{endedAt(4500ms), kind::wait}, {endedAt(3s), kind::tally, true},
        {tally(16384, true, true, 777, true), kind::finish}},
       {{}, 777, 4500ms}},
      {"all ended early, socket count read but no upload started", modeUp, true,
       {{endedAt(1s), kind::wait}, {endedAt(2s), kind::tally, true}, {tally(0, false, false, 777, true), kind::finish}},
       {errTooSlow}},
      {"all ended early, no socket reading: the workers' own count", modeUp, true,
       {{endedAt(1s), kind::wait},
        {endedAt(2s), kind::tally, true},
        {tally(16384, true, true, 777, false), kind::finish}},
       {{}, 16384, 2s}},
      {"an error reported while the window is open ends the run", modeUp, true,
       {{endedAt(1s), kind::wait}, {failed(first), kind::finish}}, {first}},
      {"the run deadline", modeUp, true, {{endedAt(1s), kind::wait}, {deadlineEvent{}, kind::finish}},
       {errTimedOut}},
  };
  for (const auto& c : cases) play(c);
}

// Runs counted by the workers: every download, and uploads through a proxy.
TEST(RunMachine, CountedByTheWorkers) {
  // These tallies must not ask for the socket count, which play() checks through the step's
  // default. A download's duration is fixed at 5s even if the ends are at 1s and 2s; an upload
  // takes the latest end, not the last reported, so 4s then 3s gives 4s. Zero bytes are a success
  // for a download, but for an upload an error that depends on whether anything was acknowledged.
  const std::vector<script> cases{
      {"a download nothing was counted in succeeds over the window", modeDown, false,
       {{endedAt(6s), kind::wait}, {endedAt(7s), kind::tally}, {tally(0, false, false), kind::finish}},
       {{}, 0, window}},
      {"a download lasts the window, however the workers ended", modeDown, false,
       {{endedAt(1s), kind::wait}, {endedAt(2s), kind::tally}, {tally(10'000'000), kind::finish}},
       {{}, 10'000'000, window}},
      {"an upload lasts until the latest end", modeUp, false,
       {{endedAt(4s), kind::wait}, {endedAt(3s), kind::tally}, {tally(1'000'000), kind::finish}},
       {{}, 1'000'000, 4s}},
      {"an upload whose ends are not after the start reports no rate", modeUp, false,
       {{endedAt(0s), kind::wait}, {endedAt(-1s), kind::tally}, {tally(1'000'000), kind::finish}},
       {{}, 1'000'000, 0s}},
      {"an upload acknowledged but never credited", modeUp, false,
       {{endedAt(1s), kind::wait}, {endedAt(2s), kind::tally}, {tally(0, true), kind::finish}},
       {errNeverConfirmed}},
      {"an upload never acknowledged", modeUp, false,
       {{endedAt(1s), kind::wait}, {endedAt(2s), kind::tally}, {tally(0, false), kind::finish}}, {errTooSlow}},
      {"any measurement error ends a download", modeDown, false,
       {{endedAt(1s), kind::wait}, {failed(first), kind::finish}}, {first}},
      {"the run deadline", modeDown, false, {{deadlineEvent{}, kind::finish}}, {errTimedOut}},
  };
  for (const auto& c : cases) play(c);
}

TEST(RunMachine, TickReadsTheKernelCountWhenItCan) {
  struct tc {
    const char* name;
    bool counted;
    duration elapsed;
    byteCounters counters;
    double want;
  };
  // The counters are the workers' bytes, the socket bytes and whether the latter were read.
  // 2'000'000 socket bytes in 1s make 16 Mbit/s, the workers' 1'000'000 make 8, and the same
  // 1'000'000 in 500ms make 16 again. Elapsed time of zero or less must give 0, not an infinite or
  // negative rate.
  const std::vector<tc> cases{
      {"the kernel's count", true, 1s, {1'000'000, 2'000'000, true}, 16},
      {"no kernel reading: the workers' count", true, 1s, {1'000'000, 2'000'000, false}, 8},
      {"counted by the workers", false, 500ms, {1'000'000, 0, false}, 16},
      {"no elapsed time", false, 0s, {1'000'000, 0, false}, 0},
      {"a clock before the start", false, -1s, {1'000'000, 0, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case makes the tick the first event after the start, so no earlier one
    // can affect the reading.
    runMachine rm = measuring(modeUp, 2, c.counted);
    const auto a = rm.resume(tickEvent{at(c.elapsed), c.counters});
    ASSERT_EQ(a.what, kind::post);
    EXPECT_EQ(a.reading, c.want);
  }
}

TEST(RunMachine, ResultArithmetic) {
  struct tc {
    std::int64_t bytes;
    duration d;
    double seconds;
    double mbps;
  };
  // The rate is bytes * 8 / seconds / 1e6: 125'000 bytes are 1'000'000 bits, and over 0.5s that is
  // 2. The 5'000'000'000 case needs a count wider than 32 bits. For durations of zero or less the
  // rate is 0 while seconds keeps its sign, down to a single nanosecond.
  const std::vector<tc> cases{
      {1'000'000, 1s, 1, 8},
      {125'000, 500ms, 0.5, 2},
      {0, 5s, 5, 0},
      {5'000'000'000, 2500ms, 2.5, 16'000},
      {1'000'000, 0s, 0, 0},
      {1'000'000, -1500ms, -1.5, 0},
      {1'000'000, -1ns, -1e-9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.d.count()) + " ns");
    EXPECT_EQ(mbps(c.bytes, c.d), c.mbps);
    // The bytes and the connection count must pass through unchanged, even when the duration
    // allows no rate.
    const runResult r = runSucceeded(c.bytes, 3, c.d);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.connections, 3);
    EXPECT_EQ(r.seconds, c.seconds);
    EXPECT_EQ(r.mbps, c.mbps);
  }
  const runResult f = runFailed(errTooSlow);
  EXPECT_EQ(f.err, errTooSlow);
  EXPECT_EQ(f.bytes, 0);
  EXPECT_EQ(f.mbps, 0);
}

// Readings go to the relay through a queue of one: a reading the relay has
// not taken yet is stale and makes room for the new one.
TEST(PostLatest, ReplacesAReadingNotYetTaken) {
  // The context is never run, so posting and receiving here have to complete at once without any
  // handler being executed.
  boost::asio::io_context ctx;
  queue<double> q(ctx.get_executor(), 1);
  postLatest(q, 1.0);
  postLatest(q, 2.0);
  EXPECT_EQ(q.tryReceive(), 2.0);
  // An empty queue shows that 1.0 was discarded and not left waiting behind 2.0.
  EXPECT_EQ(q.tryReceive(), std::nullopt);
  // Posting again after the queue was drained shows that a replacement leaves it usable.
  postLatest(q, 3.0);
  EXPECT_EQ(q.tryReceive(), 3.0);
}

}  // namespace
}  // namespace kst
