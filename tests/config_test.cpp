// The configuration from the environment: the integer rule, the connection
// count and service URL variables, their errors and the built-in defaults.
#include <net/if.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "main/config.hpp"
#include "main/integer.hpp"
#include "main/process_settings.hpp"
#include "support/env_guard.hpp"

namespace kst {
namespace {

using namespace std::chrono_literals;
using testing::envGuard;

// Turns settings text into a config and compares the result, or the error, with tables of literal
// values. parseInteger is checked by itself first, then configFromEnv on the process environment,
// and configFrom on a lookup function that takes the environment's place. The environment is
// shared by the whole process, so those tests set their variables, or clear them, through envGuard
// before each call. Where both settings are bad, the connection count is the one reported.
constexpr const char* connectionsVar = "KESTRIX_SPEEDTEST_CONNECTIONS";
constexpr const char* urlVar = "KESTRIX_SPEEDTEST_URL";

// The whole text must be one optional sign and ASCII decimal digits. Leading zeros do not mean
// octal, so 08 is 8, and a number one past either end of the 64-bit range gives nullopt, neither
// wrapped nor held at the limit.
TEST(ParseInteger, Table) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    // A std::string and not a C string, so that the row with an embedded zero byte keeps its
    // length of two and is refused; cut at that byte it would read as a valid 1.
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"08", 8},
      {"+16", 16},
      {"-1", -1},
      {"-0", 0},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8.0", std::nullopt},
      {"1_0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInteger(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(DefaultConfig, Values) {
  const config c = defaultConfig();
  EXPECT_EQ(c.connections, 8);
  // Written as plain tick counts, these fix the unit as well as the length: 6'000'000'000
  // nanoseconds are 6 s.
  EXPECT_EQ(c.warmup, duration(6'000'000'000));
  EXPECT_EQ(c.window, duration(5'000'000'000));
  EXPECT_EQ(c.drain, duration(3'000'000'000));
  EXPECT_FALSE(c.tls.has_value());
  EXPECT_FALSE(c.proxy);

  // https, no trailing slash, and a host under a reserved top-level domain,
  // so a default run never reaches a third party.
  auto parsed = boost::urls::parse_uri(c.url);
  // Stops here on a URL that does not parse, because the lines below read the parsed value.
  ASSERT_TRUE(parsed) << c.url;
  EXPECT_EQ(parsed->scheme_id(), boost::urls::scheme::https);
  EXPECT_FALSE(c.url.ends_with("/"));
  const std::string host = parsed->host();
  bool reserved = false;
  // The leading dot asks for a whole label: speed.example matches, while a name that merely ends
  // in the same letters does not.
  for (const char* tld : {".example", ".test", ".invalid", ".localhost"}) {
    reserved = reserved || host.ends_with(tld);
  }
  EXPECT_TRUE(reserved) << host;
}

TEST(ConfigFromEnv, AbsentVariablesKeepDefaults) {
  // Clears both variables, so a value set in the shell that runs the tests cannot reach the
  // comparison.
  envGuard env{{connectionsVar, std::nullopt}, {urlVar, std::nullopt}};
  auto [c, err] = configFromEnv();
  ASSERT_FALSE(err) << err.message();
  const config d = defaultConfig();
  EXPECT_EQ(c.url, d.url);
  EXPECT_EQ(c.connections, d.connections);
  EXPECT_EQ(c.warmup, d.warmup);
  EXPECT_EQ(c.window, d.window);
  EXPECT_EQ(c.drain, d.drain);
  EXPECT_FALSE(c.tls.has_value());
  EXPECT_TRUE(c.proxy) << "the environment proxy rule is set on every build";
}

TEST(ConfigFromEnv, ConnectionCount) {
  const struct {
    const char* value;
    std::optional<std::int64_t> want;  // nullopt: the connection count error
  } cases[] = {
      {"1", 1},        {"16", 16},          {"+16", 16},    {"016", 16},   {"8", 8},
      {"0", {}},       {"17", {}},          {"-1", {}},     {" 8", {}},    {"8 ", {}},
      {"8.0", {}},     {"1_0", {}},         {"", {}},       {"0x8", {}},   {"eight", {}},
      {"-9223372036854775808", {}},         {"18446744073709551616", {}},  {"+", {}},
  };
  // The URL is left unset, so only the count can fail. A variable that is set but empty is an
  // error and not the same as an absent one, and a number out of range gets the same message as
  // text that is no number.
  for (const auto& c : cases) {
    envGuard env{{connectionsVar, c.value}, {urlVar, std::nullopt}};
    auto [cfg, err] = configFromEnv();
    if (c.want) {
      ASSERT_FALSE(err) << '"' << c.value << "\": " << err.message();
      EXPECT_EQ(cfg.connections, *c.want) << c.value;
    } else {
      EXPECT_TRUE(err.is(errConnectionCount)) << '"' << c.value << '"';
      EXPECT_EQ(err.message(), "connection count must be 1..16");
    }
  }
}

TEST(ConfigFromEnv, ServiceUrl) {
  // An accepted URL is kept as written except for its trailing slashes, all of which go. The case
  // of scheme and host, an explicit port, even an empty one, and percent-escapes stay as they are.
  const struct {
    const char* value;
    std::optional<std::string> want;  // nullopt: the URL error
  } cases[] = {
      {"https://speed.example", "https://speed.example"},
      {"http://speed.example:8080/", "http://speed.example:8080"},
      {"https://speed.example///", "https://speed.example"},
      {"https://speed.example/base/", "https://speed.example/base"},
      {"HTTPS://Speed.Example/Base", "HTTPS://Speed.Example/Base"},
      {"hTtP://speed.example", "hTtP://speed.example"},
      {"https://speed.example:443/a%2Fb", "https://speed.example:443/a%2Fb"},
      // A registered name that begins with a dotted quad is a name (RFC 3986).
      {"http://10.0.0.1.nip.io:3128", "http://10.0.0.1.nip.io:3128"},
      {"https://1.2.3.4-x.example/base/", "https://1.2.3.4-x.example/base"},
      {"http://10.0.0.1:8080/", "http://10.0.0.1:8080"},
      // The request paths are appended to the URL: no query or fragment may
      // follow it, and no credentials are sent to the service.
      {"https://user:pw@speed.example:443/a%2Fb?q=1#f", {}},
      {"https://user@speed.example/", {}},
      {"https://@speed.example/", {}},
      {"https://speed.example/?", {}},
      {"https://speed.example/base?x=1", {}},
      {"https://speed.example#", {}},
      {"https://speed.example/base#frag", {}},
      // Bytes no URL holds are refused before the URL library sees them.
      {"https:<", {}},
      {"https:#", {}},
      {"https:?", {}},
      {"a:#", {}},
      {"P:[", {}},
      {"http:]", {}},
      {"http:%", {}},
      {"http://speed.example/<>", {}},
      {"http://10.0.0.1.nip.io:3128x", {}},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://speed.example:/", "http://speed.example:"},  // empty port: the default
      {"ftp://speed.example", {}},
      {"http://[v1.x]/", {}},  // an IPvFuture literal: no address to dial
      {"speed.example", {}},
      {"speed.example:8080", {}},
      {"//speed.example", {}},
      {"https:///speed.example", {}},
      {"https://", {}},
      {"https:", {}},
      {"http://:8080/", {}},
      {"http://speed.example:65536/", {}},
      {"http://speed.example:4294967376/", {}},  // 2^32 + 80 must not wrap to 80
      {"http://speed.example:99999999999999999999999/", {}},
      {"http://speed example/", {}},
      {"http://speed.example:bar", {}},
      {"http://speed.example:8080x/", {}},
      {"http://speed.example:80:90/", {}},
      {"http://speed.example/\xff", {}},
      {"", {}},
      {"/", {}},
  };
  for (const auto& c : cases) {
    envGuard env{{connectionsVar, std::nullopt}, {urlVar, c.value}};
    auto [cfg, err] = configFromEnv();
    if (c.want) {
      // Ends the test at the first good URL that is refused, since its configuration is not worth
      // comparing. The refused rows use EXPECT and go on to the next.
      ASSERT_FALSE(err) << '"' << c.value << "\": " << err.message();
      EXPECT_EQ(cfg.url, *c.want);
    } else {
      EXPECT_TRUE(err.is(errInvalidUrl)) << '"' << c.value << '"';
      EXPECT_EQ(err.message(), "invalid speed test URL");
    }
  }
}

// A link-local IPv6 host with a zone (RFC 6874) is kept as written; a zone the
// URL cannot have, or that names no interface here, is refused saying why.
TEST(ConfigFrom, ZonedServiceUrls) {
  // Builds a configuration with only the URL set. The lookup hands out a view into the caller's
  // string, which stays alive for the whole call, and the empty second argument leaves the proxy
  // rule unset.
  const auto configOf = [](const std::string& url) {
    return configFrom([&url](const char* name) -> std::optional<std::string_view> {
      if (std::string_view(name) == "KESTRIX_SPEEDTEST_URL") return url;
      return std::nullopt;
    }, nullptr);
  };
  // A zone may be an interface's number as well as its name, and the number is asked for here
  // because it belongs to the machine.
  const std::string lo = std::to_string(::if_nametoindex("lo"));
  // In the last URL %25 stands for the percent sign and %6c for the letter l, so its zone is lo
  // again, though the configuration keeps the escaped spelling.
  const std::vector<std::string> accepted{"http://[fe80::1%25lo]:8080/", "https://[FE80::AB%25" + lo + "]/base//",
                                         "http://[fe80::1%25%6co]:8080"};
  for (const auto& url : accepted) {
    const auto [cfg, err] = configOf(url);
    ASSERT_FALSE(err) << url << ": " << err.message();
    // The expected text is the input cut after its last character that is not a slash: /base//
    // becomes /base, and the third URL, which has none at its end, stays whole.
    EXPECT_EQ(cfg.url, url.substr(0, url.find_last_not_of('/') + 1));
  }
  const std::string prefix = "invalid speed test URL: ";
  struct tc {
    std::string url;
    std::string message;
  };
  // A bad zone adds its own reason after the usual message, while faults elsewhere in the URL give
  // the plain one. In %254000000000 the first three characters are the escaped percent sign, so
  // the zone is 4000000000, a number no interface has.
  const std::vector<tc> refused{
      {"http://[fe80::1%lo]:8080", prefix + R"(the "%" before a zone identifier must be written "%25")"},
      {"http://[fe80::1%25]:8080", prefix + "empty zone identifier"},
      {"http://[2001:db8::1%25lo]:8080",
       prefix + "a zone identifier belongs only to a link-local IPv6 address (fe80::/10)"},
      {"http://[fe80::1%25kst-none0]:8080", prefix + "unknown network interface \"kst-none0\""},
      {"http://[fe80::1%254000000000]:8080", prefix + "unknown network interface \"4000000000\""},
      // The zone is checked; the rest of the URL as for any other.
      {"ftp://[fe80::1%25lo]:8080", "invalid speed test URL"},
      {"http://[fe80::1%25lo]:8080/?q", "invalid speed test URL"},
      {"http://[fe80::1%25lo]:99999", "invalid speed test URL"},
  };
  for (const auto& c : refused) {
    const auto [cfg, err] = configOf(c.url);
    // The added reason does not change the kind of error, so code that tests for errInvalidUrl
    // matches with or without it.
    EXPECT_TRUE(err.is(errInvalidUrl)) << c.url;
    EXPECT_EQ(err.message(), c.message) << c.url;
  }
}

// The settings come through a lookup; the process environment is one.
TEST(ConfigFrom, ReadsThroughTheLookup) {
  const auto lookup = [](const char* name) -> std::optional<std::string_view> {
    if (std::string_view(name) == "KESTRIX_SPEEDTEST_CONNECTIONS") return "3";
    if (std::string_view(name) == "KESTRIX_SPEEDTEST_URL") return "http://speed.example/";
    return std::nullopt;
  };
  // The environment holds a different count and a URL that would be refused, so reading it in
  // place of the lookup would give 9 or an error.
  envGuard env{{connectionsVar, "9"}, {urlVar, "ftp://x"}};
  auto [cfg, err] = configFrom(lookup, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cfg.connections, 3);
  EXPECT_EQ(cfg.url, "http://speed.example");
  EXPECT_FALSE(cfg.proxy);
}

TEST(ConfigFromEnv, BothSetTogether) {
  {
    envGuard env{{connectionsVar, "4"}, {urlVar, "http://speed.example/"}};
    auto [cfg, err] = configFromEnv();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(cfg.connections, 4);
    EXPECT_EQ(cfg.url, "http://speed.example");
  }
  {
    // Both values are bad here, and the count's error is the one returned.
    envGuard env{{connectionsVar, "0"}, {urlVar, "ftp://x"}};
    EXPECT_TRUE(configFromEnv().second.is(errConnectionCount));
  }
  {
    envGuard env{{connectionsVar, "4"}, {urlVar, "ftp://x"}};
    EXPECT_TRUE(configFromEnv().second.is(errInvalidUrl));
  }
}

// Odd byte strings end in a value or an error, never a crash, and whatever
// is accepted is a usable configuration.
TEST(ConfigFromEnv, OddBytesNeverCrash) {
  // The last value is a byte order mark followed by 8, written as two literals because a hex
  // escape would otherwise take the 8 as one more digit.
  std::vector<std::string> values = {
      "", " ", "\t", "/", "//", ":", "http://", "https://\xff\xfe", "\x80\x81\x82",
      std::string(10 * 1024, '9'), std::string(10 * 1024, '/'), "https://a" + std::string(10 * 1024, '/'),
      "https://" + std::string(10 * 1024, 'a'), "http://a b/", "1 6", "+0016", "\xef\xbb\xbf" "8",
  };
  std::string binary;
  // Starts at 1 because an environment value ends at its first zero byte. The counter is an int,
  // since an unsigned char would never reach 256 and the loop would not end.
  for (int b = 1; b < 256; ++b) binary.push_back(static_cast<char>(b));
  values.push_back(binary);
  values.push_back("https://h/" + binary);

  // Each variable gets the odd values in turn with the other one unset, so that a refused count
  // does not keep the URL from being looked at. Either outcome is allowed; only what is accepted
  // has to meet the limits.
  for (const auto& v : values) {
    envGuard env{{connectionsVar, v}, {urlVar, std::nullopt}};
    auto [cfg, err] = configFromEnv();
    if (!err) {
      EXPECT_GE(cfg.connections, 1);
      EXPECT_LE(cfg.connections, maxConnections);
    }
  }
  for (const auto& v : values) {
    envGuard env{{connectionsVar, std::nullopt}, {urlVar, v}};
    auto [cfg, err] = configFromEnv();
    if (!err) {
      EXPECT_TRUE(boost::urls::parse_uri(cfg.url)) << cfg.url;
      EXPECT_FALSE(cfg.url.ends_with("/"));
    }
  }
}

// Unlike the connection count, a bad value is no error here: unset, empty, zero, negative and
// unreadable all fall back to 2.
TEST(ThreadCap, FromEnvironment) {
  struct tc {
    const char* value;
    int want;
  };
  envGuard env;
  for (auto [value, want] : {tc{nullptr, 2}, tc{"", 2}, tc{"4", 4}, tc{"+1", 1}, tc{"0", 2}, tc{"-3", 2}, tc{"x", 2},
                             tc{" 4", 2}}) {
    // A null pointer has to become nullopt before a string is made, as building a std::string from
    // null is undefined.
    env.set("KESTRIX_SPEEDTEST_THREADS", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_EQ(threadCapFromEnv(), want) << (value ? value : "(unset)");
  }
}

}  // namespace
}  // namespace kst

namespace kst {
namespace {

// Only the exact value 1 turns latency on; anything else is off without an
// error, so a caller that sets it wrongly still gets its throughput.
TEST(ConfigFrom, LatencyOnlyForExactlyOne) {
  // The text itself is compared, not its number: 01 and +1 would both parse as 1 by the integer
  // rule, yet they leave latency off.
  const struct {
    std::optional<std::string_view> value;
    bool on;
  } rows[] = {
      {std::nullopt, false}, {"1", true},   {"", false},    {"0", false},  {"01", false}, {"+1", false},
      {" 1", false},         {"1 ", false}, {"true", false}, {"yes", false}, {"2", false},
  };
  for (const auto& r : rows) {
    const auto lookup = [&](const char* name) -> std::optional<std::string_view> {
      if (std::string_view(name) == "KESTRIX_SPEEDTEST_LATENCY") return r.value;
      return std::nullopt;
    };
    auto [cfg, err] = configFrom(lookup, nullptr);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(cfg.latency, r.on) << '"' << r.value.value_or("(unset)") << '"';
  }
  EXPECT_FALSE(defaultConfig().latency);
}

}  // namespace
}  // namespace kst
