// The printed forms of a reading and of the result record.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "main/format.hpp"

namespace kst {
namespace {

// Pins the exact text produced by formatMbps, jsonNumber and encodeResult, mostly through tables
// that pair an input with its full expected string. The latter two return a text together with an
// error, and their failure tests require both errNonFinite and an empty text. The record tests
// expect the same number layout inside the JSON that the jsonNumber table sets out. The tests
// share no state, so they can run in any order.
struct mbpsCase {
  double v;
  std::string text;
};

// Negative input is clamped, so -2 prints as "0.0". From 10 upwards no decimal is printed and ties
// still go to even: 10.5 gives "10" while 11.5 gives "12".
TEST(FormatMbps, RoundsExactValueTiesToEven) {
  const mbpsCase cases[] = {
      {0, "0.0"},
      {-0.0, "0.0"},
      {-2, "0.0"},
      {-1e-300, "0.0"},
      {0.25, "0.2"},  // exact tie, to even
      {0.75, "0.8"},  // exact tie, to even
      {0.05, "0.1"},  // the double lies just above the halfway point
      {9.94, "9.9"},
      {9.949, "9.9"},
      {9.95, "9.9"},  // the double lies just below the halfway point
      {9.96, "10.0"},  // below 10 before rounding keeps its decimal
      {10, "10"},
      {10.49, "10"},
      {10.5, "10"},
      {11.5, "12"},
      {123.456, "123"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMbps(c.v), c.text) << "v=" << c.v;
  }
}

// The largest double is about 1.8e308, hence 309 integer digits. The last check rules out a sign,
// a point or an exponent.
TEST(FormatMbps, LargestDoubleHasAllItsDigits) {
  const std::string text = formatMbps(std::numeric_limits<double>::max());
  EXPECT_EQ(text.size(), 309u);
  EXPECT_EQ(text.substr(0, 17), "17976931348623157");
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
}

struct numberCase {
  double v;
  std::string text;
};

// Plain digits are expected from 1e-6 up to just below 1e21, an exponent outside that range. A
// positive exponent carries its plus sign, and negative zero keeps its minus, unlike in
// formatMbps.
TEST(JsonNumber, ShortestDigitsInNumberToStringLayout) {
  const numberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-5, "-5"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},  // just below 1e21
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {2.5e-6, "0.0000025"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    auto [text, err] = jsonNumber(c.v);
    EXPECT_FALSE(err) << "v=" << c.text;
    EXPECT_EQ(text, c.text);
  }
}

// JSON has no literal for NaN or the infinities, so these must give an error and no text.
TEST(JsonNumber, NonFiniteFails) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto [text, err] = jsonNumber(v);
    EXPECT_TRUE(err.is(errNonFinite)) << v;
    EXPECT_EQ(text, "");
  }
}

TEST(EncodeResult, CompactRecordKeysInOrder) {
  struct recordCase {
    result r;
    std::string json;
  };
  // The extremes show that bytes is printed as an integer: a double cannot hold
  // 9223372036854775807 exactly, so a detour through one would change the digits.
  constexpr auto minInt = std::numeric_limits<std::int64_t>::min();
  constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
  const recordCase cases[] = {
      {{62'500'000, 5, 100, 8}, R"({"bytes":62500000,"seconds":5,"mbps":100,"connections":8})"},
      {{0, 0, 0, 8}, R"({"bytes":0,"seconds":0,"mbps":0,"connections":8})"},
      {{minInt, 0.25, 1.5e-7, -1},
       R"({"bytes":-9223372036854775808,"seconds":0.25,"mbps":1.5e-7,"connections":-1})"},
      {{maxInt, 1e21, 941.2345, 16},
       R"({"bytes":9223372036854775807,"seconds":1e+21,"mbps":941.2345,"connections":16})"},
  };
  for (const auto& c : cases) {
    auto [json, err] = encodeResult(c.r);
    EXPECT_FALSE(err);
    EXPECT_EQ(json, c.json);
  }
}

// The latency object comes after "connections", its figures in the record's
// number form, each null when the run could not make it; without a report
// the record is the four keys alone (the rows above).
TEST(EncodeResult, LatencyObjectAfterConnections) {
  // The tail starts at the comma and ends with two braces, closing the latency object and then the
  // record whose opening is prepended below.
  struct recordCase {
    latencyReport l;
    std::string tail;
  };
  // An empty optional prints as null, while a measured 0, as in the last row's jitter, stays 0.
  const recordCase cases[] = {
      {{1.2, 118.4, 131, 3.5, 117.25},
       R"(,"latency":{"idle":1.2,"loaded":118.4,"loadedP90":131,"jitter":3.5,"loadedTcpRtt":117.25}})"},
      {{0.04, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"(,"latency":{"idle":0.04,"loaded":null,"loadedP90":null,"jitter":null,"loadedTcpRtt":null}})"},
      {{std::nullopt, 400, 400, 0, 0.0000005},
       R"(,"latency":{"idle":null,"loaded":400,"loadedP90":400,"jitter":0,"loadedTcpRtt":5e-7}})"},
  };
  for (const auto& c : cases) {
    auto [json, err] = encodeResult(result{62'500'000, 5, 100, 8, c.l});
    EXPECT_FALSE(err);
    EXPECT_EQ(json, R"({"bytes":62500000,"seconds":5,"mbps":100,"connections":8)" + c.tail);
  }
  // A figure that is present but NaN fails the whole record; it is not turned into null.
  auto [json, err] = encodeResult(result{1, 1, 1, 1, latencyReport{.jitter = std::nan("")}});
  EXPECT_TRUE(err.is(errNonFinite));
  EXPECT_EQ(json, "");
}

// The bad value sits in seconds in the first row and in mbps in the others. Valid fields before it
// must not leave a partial record behind.
TEST(EncodeResult, NonFiniteFieldFailsWholeRecord) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (const result& r : {result{1, nan, 1, 1}, result{1, 1, inf, 1}, result{1, 1, -inf, 1}}) {
    auto [json, err] = encodeResult(r);
    EXPECT_TRUE(err.is(errNonFinite));
    EXPECT_EQ(json, "");
  }
}

}  // namespace
}  // namespace kst
