// When the service cuts a connection for making too little progress: the
// first request's time, the idle deadline and the rate floor of a transfer,
// stepped through with made-up times.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "progress_watch.hpp"

namespace kst::server {
namespace {

using namespace std::chrono_literals;
using verdict = progressWatch::verdict;

// Three of these operations assert something: start compares the result of transferStarts() with
// n, next compares nextCheck(), and check compares the verdict. The others only change the watch's
// state, so a mistake in them shows up at a later next or check step.
enum class op {
  progress,  // a step of progress: the idle time starts again
  within,    // the next step must come within n ms
  start,     // a transfer starts; n: 1 when it is held to a floor
  move,      // n bytes of the transfer moved
  end,       // the transfer ends
  watch,     // delivery is watched (n: 1) or not (n: 0)
  acked,     // the peer has acknowledged n bytes in all
  next,      // nextCheck() is n ms after the start
  check,     // check() says `want`
};

// Fields are filled by position, so a check that expects anything but keep has to spell out n as 0
// to reach `want`: {10'000, op::check, 0, verdict::stalled}.
struct step {
  std::int64_t ms;  // when, from the start
  op what;
  // The unit depends on `what`: milliseconds for within and next, bytes for move and acked, a flag
  // for start and watch. It is ignored for progress, end and check.
  std::uint64_t n = 0;
  // Read by op::check alone.
  verdict want = verdict::keep;
};

struct watchCase {
  std::string name;
  progressLimits limits;
  bool refused;
  // Played in the order written; nothing sorts them by time.
  std::vector<step> steps;
};

// 30 s idle, 10 s for the first request, 4096 bytes/s over 10 s windows
// (a floor of 40960 bytes a window): the service's defaults.
constexpr progressLimits defaults{30s, 10s, 4096, 10s};

// nextCheck() is expected to be the earliest of the pending times. With a 5 s idle limit and a
// move at 1'000, the idle deadline of 6'000 comes before the window's end at 10'000. Delivery
// samples are counted from the check that took the last one: a check at 1'200 gives 1'700, not
// 1'500. An idle time of 1 s brings the interval down from 500 ms to 250 ms.
TEST(ServerProgressWatch, Table) {
  const watchCase cases[] = {
      {"the first request has the request time",
       defaults,
       false,
       {{0, op::next, 10'000}, {9'999, op::check}, {10'000, op::check, 0, verdict::stalled}}},
      {"never longer than the idle time",
       {5s, 10s, 4096, 10s},
       false,
       {{0, op::next, 5'000}, {5'000, op::check, 0, verdict::stalled}}},
      {"no request time: the idle time alone",
       {5s, 0s, 4096, 10s},
       false,
       {{0, op::next, 5'000}, {4'999, op::check}, {5'000, op::check, 0, verdict::stalled}}},
      {"a connection only to be refused has 2 s",
       defaults,
       true,
       {{0, op::next, 2'000}, {1'999, op::check}, {2'000, op::check, 0, verdict::stalled}}},
      {"a refused connection with a shorter idle time keeps it",
       {1s, 10s, 4096, 10s},
       true,
       {{0, op::next, 1'000}}},
      {"progress moves the deadline by the idle time",
       defaults,
       false,
       {{8'000, op::progress},
        {8'000, op::next, 38'000},
        {10'000, op::check},
        {37'999, op::check},
        {38'000, op::check, 0, verdict::stalled}}},
      {"a shorter wait, as when lingering at the close",
       defaults,
       false,
       {{1'000, op::progress}, {3'000, op::within, 2'000}, {3'000, op::next, 5'000},
        {5'000, op::check, 0, verdict::stalled}}},
      {"a transfer at the floor goes on, window after window",
       defaults,
       false,
       {{0, op::progress},
        {0, op::start, 1},
        {0, op::next, 10'000},
        {5'000, op::move, 40'960},
        {10'000, op::check},
        {10'000, op::next, 20'000},
        {19'000, op::move, 40'960},
        {20'000, op::check},
        {20'000, op::next, 30'000}}},
      {"a byte under the floor is cut at the window's end",
       defaults,
       false,
       {{0, op::start, 1},
        {9'000, op::move, 40'959},
        {9'999, op::check},
        {10'000, op::check, 0, verdict::slow}}},
      {"each window counts its own bytes",
       defaults,
       false,
       {{0, op::start, 1},
        {1'000, op::move, 100'000},
        {10'000, op::check},
        {15'000, op::move, 1},
        {20'000, op::check, 0, verdict::slow}}},
      {"a trickle keeps the deadline but not the floor",
       defaults,
       false,
       {{0, op::start, 1},
        {2'000, op::move, 1},
        {4'000, op::move, 1},
        {6'000, op::move, 1},
        {8'000, op::move, 1},
        {10'000, op::check, 0, verdict::slow}}},
      {"a stall is a stall, whatever moved before",
       {5s, 10s, 4096, 10s},
       false,
       {{0, op::start, 1},
        {1'000, op::move, 1'000'000},
        {1'000, op::next, 6'000},
        {6'000, op::check, 0, verdict::stalled}}},
      {"no floor at a minimum rate of 0",
       {30s, 10s, 0, 10s},
       false,
       {{0, op::progress}, {0, op::start, 0}, {0, op::next, 30'000}, {10'000, op::check},
        {29'000, op::move, 1}, {40'000, op::check}}},
      {"no floor without a window",
       {30s, 10s, 4096, 0s},
       false,
       {{0, op::progress}, {0, op::start, 0}, {0, op::next, 30'000}, {10'000, op::check}}},
      {"an ended transfer is held to no floor",
       defaults,
       false,
       {{0, op::start, 1},
        {1'000, op::move, 5},
        {1'000, op::end},
        {1'000, op::next, 31'000},
        {10'000, op::check},
        {20'000, op::check}}},
      {"acknowledged bytes are progress, the first count only their base",
       defaults,
       false,
       {{0, op::progress},
        {0, op::acked, 1'000'000},
        {25'000, op::acked, 1'000'000},
        {25'000, op::next, 30'000},
        {26'000, op::acked, 1'000'001},
        {26'000, op::next, 56'000}}},
      {"a count the kernel could not give moves nothing, then or after",
       defaults,
       false,
       {{0, op::progress},
        {0, op::acked, 5'000},
        {1'000, op::acked, 0},
        {2'000, op::acked, 5'000},
        {2'000, op::next, 30'000}}},
      {"the floor counts what the peer acknowledged in the window",
       defaults,
       false,
       {{0, op::acked, 7},
        {0, op::start, 1},
        {9'000, op::acked, 7 + 40'960},
        {10'000, op::check},
        {19'000, op::acked, 7 + 40'960 + 40'959},
        {20'000, op::check, 0, verdict::slow}}},
      {"delivery is sampled every half second, and no longer once unwatched",
       defaults,
       false,
       {{0, op::progress},
        {0, op::watch, 1},
        {0, op::next, 500},
        {500, op::check},
        {500, op::next, 1'000},
        {1'200, op::check},
        {1'200, op::next, 1'700},
        {1'300, op::watch, 0},
        {1'300, op::next, 30'000}}},
      {"a short idle time is sampled four times within it",
       {1s, 0s, 4096, 10s},
       false,
       {{0, op::watch, 1}, {0, op::next, 250}, {250, op::check}, {250, op::next, 500}}},
  };
  // No real clock is read and nothing sleeps: all times are offsets from this fixed point, so the
  // millisecond edges are exact and the result does not depend on the machine's load.
  const auto t0 = progressWatch::clock::time_point{} + 1h;
  for (const auto& c : cases) {
    // A new watch for each case, so no deadline, byte count or open window carries over.
    progressWatch watch(c.limits, c.refused, t0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      const auto now = t0 + std::chrono::milliseconds(s.ms);
      const std::string where = c.name + ", step " + std::to_string(i + 1);
      switch (s.what) {
        case op::progress:
          // This replaces the first request's deadline too: progress at 8'000 gives 38'000, and
          // the check at 10'000 passes.
          watch.expectProgress(now);
          break;
        case op::within:
          // The new deadline may be earlier than the one in force: after progress at 1'000 it
          // stood at 31'000, and 2'000 ms from 3'000 brings it to 5'000.
          watch.expectWithin(std::chrono::milliseconds(s.n), now);
          break;
        case op::start:
          EXPECT_EQ(watch.transferStarts(now), s.n == 1) << where;
          break;
        case op::move:
          // Here n is an increment, while delivered() below takes a running total.
          watch.moved(s.n, now);
          break;
        case op::end:
          // Ending drops the window but keeps the idle deadline: the last move at 1'000 still
          // leaves 31'000.
          watch.transferEnds();
          break;
        case op::watch:
          watch.watchDelivery(s.n == 1, now);
          break;
        case op::acked:
          // Only growth over the previous total counts. The same 1'000'000 at 25'000 leaves the
          // deadline at 30'000; one byte more at 26'000 moves it to 56'000.
          watch.delivered(s.n, now);
          break;
        case op::next:
          EXPECT_EQ(watch.nextCheck(), t0 + std::chrono::milliseconds(s.n)) << where;
          break;
        case op::check:
          // The call also changes state: at a window's end it opens the next window, and when
          // delivery is watched it sets the next sample time. A next step at the same moment must
          // therefore follow its check, as with 10'000 and then 20'000.
          EXPECT_EQ(watch.check(now), s.want) << where;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace kst::server
