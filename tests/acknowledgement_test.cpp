// The strict reading of an upload acknowledgement.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "speedtest/acknowledgement.hpp"

namespace kst {
namespace {

// Checks parseAcknowledgement against literal bodies, each paired with the verdict it must get.
// The first test walks a table of these cases: a row's body is parsed, the validity of the outcome
// is compared first, and the count is compared only when a result came back. The second test
// builds its body in a loop and looks at validity alone, first with a repeated name deep inside
// and then with one in the outermost object. No state is shared between the tests, so they can run
// in any order.
struct ackCase {
  std::string name;
  // Held as a std::string so that a body may contain a NUL: the row built with an explicit length
  // of 3 keeps its last byte, which a plain C string would lose.
  std::string body;
  // Whether a result must come back at all. A body without a count can still be valid, as {} and
  // null are.
  bool valid;
  // Empty in a valid row means that the acknowledgement carries no count, which is distinct from a
  // count of 0. In an invalid row it is never compared.
  std::optional<std::int64_t> accepted;  // when valid
};

// Builds `depth` opening characters followed by as many closing ones, so nested(3, '[', ']') gives
// [[[]]]. The depth must not be negative: the cast to std::size_t would turn it into an enormous
// length.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// To cover a new form, add a row; the loop below needs no change. A row sets both the verdict and
// the count, so a body that is accepted with the wrong number fails as well.
TEST(ParseAcknowledgement, Table) {
  const ackCase cases[] = {
      // What the service sends, and the absent forms.
      {"the count", R"({"acceptedBytes":16384})", true, 16384},
      {"white space around", " \t\r\n{ \"acceptedBytes\" : 16384 }\n\r\t ", true, 16384},
      {"member null", R"({"acceptedBytes":null})", true, std::nullopt},
      {"empty object", "{}", true, std::nullopt},
      {"body null", "null", true, std::nullopt},
      {"name in other letter case is another member", R"({"AcceptedBytes":16384})", true, std::nullopt},
      {"escaped name is the same name", R"({"\u0061cceptedBytes":7})", true, 7},
      {"other members ignored whatever they hold",
       R"({"a":"x","b":1.5,"c":1e400,"d":[1,{"e":null}],"f":true,"acceptedBytes":3,"g":18446744073709551616})", true,
       3},
      {"nested acceptedBytes is not the count", R"({"x":{"acceptedBytes":5}})", true, std::nullopt},
      {"nested acceptedBytes may be anything", R"({"x":{"acceptedBytes":"5"},"acceptedBytes":1})", true, 1},

      // Integers at the edges.
      {"zero", R"({"acceptedBytes":0})", true, 0},
      {"minus zero", R"({"acceptedBytes":-0})", true, 0},
      {"negative", R"({"acceptedBytes":-5})", true, -5},
      {"int64 max", R"({"acceptedBytes":9223372036854775807})", true, INT64_MAX},
      {"int64 min", R"({"acceptedBytes":-9223372036854775808})", true, INT64_MIN},
      {"above int64", R"({"acceptedBytes":9223372036854775808})", false, std::nullopt},
      {"below int64", R"({"acceptedBytes":-9223372036854775809})", false, std::nullopt},
      {"far above", R"({"acceptedBytes":1e400})", false, std::nullopt},

      // Counts that are not plain integers.
      {"fraction", R"({"acceptedBytes":1.0})", false, std::nullopt},
      {"exponent", R"({"acceptedBytes":1e3})", false, std::nullopt},
      {"capital exponent", R"({"acceptedBytes":16384E0})", false, std::nullopt},
      {"string of digits", R"({"acceptedBytes":"16384"})", false, std::nullopt},
      {"object", R"({"acceptedBytes":{}})", false, std::nullopt},
      {"array", R"({"acceptedBytes":[16384]})", false, std::nullopt},
      {"bool", R"({"acceptedBytes":true})", false, std::nullopt},
      {"leading zero", R"({"acceptedBytes":016384})", false, std::nullopt},
      {"plus sign", R"({"acceptedBytes":+16384})", false, std::nullopt},

      // Repeated names, at any depth.
      {"repeated count", R"({"acceptedBytes":1,"acceptedBytes":1})", false, std::nullopt},
      {"repeated null count", R"({"acceptedBytes":null,"acceptedBytes":16384})", false, std::nullopt},
      {"repeated other name", R"({"a":1,"acceptedBytes":2,"a":1})", false, std::nullopt},
      {"repeated through an escape", R"({"a":1,"\u0061":1})", false, std::nullopt},
      // Names repeat freely inside ignored members: only the
      // acknowledgement object's own names are judged.
      {"repeated in a nested object", R"({"x":{"a":1,"a":2},"acceptedBytes":1})", true, 1},
      {"repeated in an object in an array", R"({"x":[{},{"a":1,"a":2}]})", true, std::nullopt},
      {"nested repeat of the count's name", R"({"x":{"acceptedBytes":1,"acceptedBytes":2},"acceptedBytes":3})",
       true, 3},
      {"nested object names the outer one's member", R"({"a":{"a":1},"a":2})", false, std::nullopt},
      {"repeat after a nested object closes", R"({"a":{"b":{}},"b":1,"b":2})", false, std::nullopt},

      // Exponents past INT_MAX are valid JSON in an ignored member.
      {"huge exponent in an ignored member", R"({"acceptedBytes":16384,"x":1e2147483648})", true, 16384},
      {"huge negative exponent", R"({"x":-0.5E-99999999999999999999,"acceptedBytes":1})", true, 1},
      {"huge exponent in a nested array", R"({"x":[1e+2147483648,{"y":2e2147483648}],"acceptedBytes":2})",
       true, 2},
      {"exponent-like text in a string is kept", R"({"x":"1e2147483648","acceptedBytes":1})", true, 1},
      {"huge exponent as the count", R"({"acceptedBytes":1e2147483648})", false, std::nullopt},
      {"huge exponent after an escaped quote", R"({"x":"\"","y":1e99999999999,"acceptedBytes":5})", true, 5},
      {"exponent without digits", R"({"x":1e,"acceptedBytes":1})", false, std::nullopt},
      {"same name in sibling objects", R"({"x":{"a":1},"y":{"a":1},"acceptedBytes":1})", true, 1},
      {"same name at two depths", R"({"a":{"a":{"a":1}},"acceptedBytes":1})", true, 1},

      // Not one object or null.
      {"empty body", "", false, std::nullopt},
      {"only white space", " \n", false, std::nullopt},
      {"trailing garbage", R"({"acceptedBytes":1}x)", false, std::nullopt},
      {"trailing comma", R"({"acceptedBytes":1,})", false, std::nullopt},
      {"two values", R"({"acceptedBytes":1} {"acceptedBytes":1})", false, std::nullopt},
      {"null then object", R"(null {})", false, std::nullopt},
      {"unterminated", R"({"acceptedBytes":1)", false, std::nullopt},
      {"top-level array", "[]", false, std::nullopt},
      {"top-level number", "16384", false, std::nullopt},
      {"top-level string", R"("x")", false, std::nullopt},
      {"top-level bool", "true", false, std::nullopt},
      {"comment", R"({"acceptedBytes":1 /* c */})", false, std::nullopt},
      {"NUL after the object", std::string("{}\0", 3), false, std::nullopt},
      {"invalid UTF-8 in an ignored member", "{\"a\":\"\xff\"}", false, std::nullopt},

      // Depth: anything a 4,096-byte body can hold is judged on content;
      // far deeper input is refused without harm.
      {"2,047 nested arrays inside the object", "{\"a\":" + nested(2047, '[', ']') + ",\"acceptedBytes\":1}", true,
       1},
      {"10,000 nested arrays", nested(10'000, '[', ']'), false, std::nullopt},
      {"10,000 nested arrays in a member", "{\"a\":" + nested(10'000, '[', ']') + "}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported in this iteration, since the assertions are the
    // same lines for every row.
    SCOPED_TRACE(c.name);
    const auto got = parseAcknowledgement(c.body);
    // A wrong verdict ends the whole test here, so the rows after it are not tried in that run.
    ASSERT_EQ(got.has_value(), c.valid);
    if (got) {
      // Compares two optionals, so a missing count matches only std::nullopt: {} must not come
      // back as 0, nor {"acceptedBytes":0} as empty. A mismatch is recorded and the loop goes on.
      EXPECT_EQ(got->acceptedBytes, c.accepted);
    }
  }
}

// Depth and repetition are tested together: the same chain is parsed twice, and only the place of
// the repeated name differs.
TEST(ParseAcknowledgement, DeepObjectsAreJudgedOnTheOuterNamesOnly) {
  // A deep chain of objects with a repeat at the bottom: an ignored member.
  std::string body;
  // Every level is an object whose single member is "a", so the name recurs 1,000 times down the
  // chain, yet no level of it holds the name twice.
  for (int i = 0; i < 1000; ++i) body += "{\"a\":";
  body += R"({"b":1,"b":2})";
  // Closes as many objects as were opened; the two counts must stay equal, or the body would be
  // refused for its syntax and not for its names.
  for (int i = 0; i < 1000; ++i) body += "}";
  // Must run before the insertion below, while the only repeat is the inner "b". It also shows
  // that 1,000 levels are accepted, so the refusal that follows cannot be due to depth.
  EXPECT_TRUE(parseAcknowledgement(body));
  // A repeat in the outer object still makes it invalid.
  body.insert(body.size() - 1, R"(,"a":1)");
  // The insertion went in just before the last brace, which closes the outermost object, so the
  // body now ends in ,"a":1} and that object has "a" twice.
  EXPECT_FALSE(parseAcknowledgement(body));
}

}  // namespace
}  // namespace kst
