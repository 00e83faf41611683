// The measured upload loop and the crediting of uploads, driven by hand: a
// scripted exchange and clock stand in for the service, so no socket is used.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "speedtest/sizes.hpp"
#include "speedtest/upload_credit.hpp"
#include "speedtest/upload_loop.hpp"

namespace kst {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TakeCredit, OnlyAReusedConnectionCreditsAndThePendingSizeIsSpent) {
  struct tc {
    std::int64_t pending;
    bool reused;
    std::int64_t credit;
  };
  for (const auto [pending, reused, credit] : {tc{1'048'576, true, 1'048'576}, tc{1'048'576, false, 0},
                                               tc{0, true, 0}, tc{0, false, 0}}) {
    SCOPED_TRACE(std::to_string(pending) + (reused ? " reused" : " new connection"));
    std::int64_t p = pending;
    EXPECT_EQ(takeCredit(p, reused), credit);
    EXPECT_EQ(p, 0);
  }
}

const error errScripted{"scripted failure"};

struct call {
  mode kind;
  std::int64_t size;
  bool measuring;
};

// The service and the clock as the loop sees them. Every exchange reaches its
// status over the same connection and so credits the upload before it, as a
// worker's exchange does; each upload takes `perUpload` of the clock.
struct script {
  timePoint now = timePoint{} + 1h;
  duration perUpload = 100ms;
  std::optional<std::size_t> failAt;  // the index of the call that fails
  std::vector<call> calls;
  std::int64_t pending = 0;
  std::int64_t credited = 0;
};

asio::awaitable<std::pair<duration, error>> scriptedExchange(script* s, mode kind, std::int64_t size,
                                                             bool measuring) {
  s->calls.push_back({kind, size, measuring});
  if (s->failAt && *s->failAt == s->calls.size() - 1) co_return std::pair{duration{0}, errScripted};
  s->credited += takeCredit(s->pending, true);
  if (kind == modeUp) {
    s->now += s->perUpload;
    s->pending = size;
  }
  co_return std::pair{kind == modeUp ? s->perUpload : 1ms, error{}};
}

struct outcome {
  error err;
  std::int64_t started = 0;
};

outcome runLoop(script& s, duration window) {
  asio::io_context ctx;
  std::atomic<std::int64_t> started{0};
  uploadIo io{
      .exchange = [&s](mode kind, std::int64_t size,
                       bool measuring) { return scriptedExchange(&s, kind, size, measuring); },
      .now = [&s] { return s.now; },
  };
  const warmFigures fig{.latency = 1ms, .warmSize = 1'048'576, .warmTime = 100ms};
  std::optional<error> result;
  asio::co_spawn(ctx, uploadLoop(std::move(io), uploadSizes, fig, s.now + window, started),
                 [&](std::exception_ptr ep, error err) {
                   if (ep) std::rethrow_exception(ep);
                   result = std::move(err);
                 });
  ctx.run();
  EXPECT_TRUE(result.has_value()) << "the loop did not finish";
  return {result.value_or(error{}), started.load()};
}

std::int64_t uploaded(const script& s) {
  std::int64_t total = 0;
  for (const auto& c : s.calls) {
    if (c.kind == modeUp) total += c.size;
  }
  return total;
}

// A loop that ends normally sends one probe after its last upload, and that
// probe credits it: every upload sent is credited, the last one included.
TEST(UploadLoop, FinalProbeCreditsTheLastUpload) {
  struct tc {
    const char* name;
    duration window;
    std::size_t uploads;
  };
  for (const auto& c : {tc{"a window of ten uploads", 1s, 10}, tc{"one upload", 100ms, 1},
                        tc{"the window already over", 0s, 0}}) {
    SCOPED_TRACE(c.name);
    script s;
    const auto [err, started] = runLoop(s, c.window);
    EXPECT_FALSE(err) << err.message();
    ASSERT_EQ(s.calls.size(), c.uploads + 1);
    for (std::size_t i = 0; i < c.uploads; ++i) {
      EXPECT_EQ(s.calls[i].kind, modeUp);
      EXPECT_TRUE(s.calls[i].measuring);
    }
    EXPECT_EQ(s.calls.back().kind, modeProbe);
    EXPECT_FALSE(s.calls.back().measuring);
    EXPECT_EQ(started, static_cast<std::int64_t>(c.uploads));
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.credited, uploaded(s));
    EXPECT_EQ(s.credited > 0, c.uploads > 0);
  }
}

// `started` counts an upload before it is sent, so one that fails counts;
// after a failure nothing more is sent, not even the probe.
TEST(UploadLoop, StartedCountsAnUploadThatThenFailed) {
  struct tc {
    std::size_t failAt;
    std::int64_t started;
  };
  for (const auto [failAt, wantStarted] : {tc{0, 1}, tc{1, 2}, tc{4, 5}}) {
    SCOPED_TRACE("failing call " + std::to_string(failAt));
    script s;
    s.failAt = failAt;
    const auto [err, started] = runLoop(s, 1s);
    EXPECT_TRUE(err.is(errScripted)) << err.message();
    EXPECT_EQ(started, wantStarted);
    ASSERT_EQ(s.calls.size(), failAt + 1);
    EXPECT_EQ(s.calls.back().kind, modeUp);
  }
}

// The final probe's failure is the loop's failure.
TEST(UploadLoop, FailedFinalProbeFailsTheLoop) {
  script s;
  s.failAt = 1;
  const auto [err, started] = runLoop(s, 100ms);
  EXPECT_TRUE(err.is(errScripted)) << err.message();
  EXPECT_EQ(started, 1);
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls.back().kind, modeProbe);
}

}  // namespace
}  // namespace kst
