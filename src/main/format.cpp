/*
 * Turns doubles into text with std::to_chars, which does not depend on the locale. formatMbps
 * gives a rounded reading for people, while jsonNumber gives exact digits that encodeResult puts
 * into the JSON record. A non-finite figure makes jsonNumber fail, and encodeResult passes that
 * error on without any partial record.
 */
#include "main/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace kst {

namespace {

// Large enough for any double in fixed notation (309 integer digits) and for
// the shortest scientific form.
using numberBuffer = std::array<char, 400>;

std::string fixed(double v, int decimals) {
  numberBuffer buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return {};
  return std::string(buf.data(), end);
}

}  // namespace

std::string formatMbps(double v) {
  // The number of decimals is chosen before rounding, so 9.96 prints as "10.0" while 10.4 prints
  // as "10". The sign test also catches negative zero, which would otherwise print as "-0.0".
  if (v < 10) return fixed(std::signbit(v) ? 0.0 : v, 1);
  return fixed(v, 0);
}

std::pair<std::string, error> jsonNumber(double v) {
  if (!std::isfinite(v)) return {{}, errNonFinite};
  if (v == 0) return {std::signbit(v) ? "-0" : "0", {}};

  // The shortest round-trip digits come from the scientific form
  // "d[.ddd]e±xx"; the layout is then chosen from the decimal exponent.
  numberBuffer buf;
  // The sign is taken off here and put back in front of the finished layout, so that digits holds
  // digits alone.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific);
  if (ec != std::errc{}) return {{}, errNonFinite};
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars does not accept a leading plus sign.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);

  // n is where the decimal point falls relative to the digits: the value is
  // 0.digits × 10^n.
  const int k = static_cast<int>(digits.size());
  // 1234.5 has the form 1.2345e+03, so digits is 12345, k is 5 and n is 4; the second layout below
  // then puts the point after four digits.
  const int n = exponent + 1;
  std::string out = v < 0 ? "-" : "";
  // Whole numbers, padded with zeros: 1e20 has n = 21 and is written out in full, while 1e21 goes
  // to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00012 has digits 12 and n = -3, which puts three zeros after the point. The smallest power
    // of ten written this way is 0.000001; 1e-7 gets an exponent.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.front();
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    // The exponent without zero padding: 1.5e-07 becomes 1.5e-7.
    out += std::to_string(std::abs(n - 1));
  }
  return {std::move(out), {}};
}

std::pair<std::string, error> encodeResult(const result& r) {
  auto [seconds, secondsErr] = jsonNumber(r.Seconds);
  if (secondsErr) return {{}, secondsErr};
  auto [mbps, mbpsErr] = jsonNumber(r.Mbps);
  if (mbpsErr) return {{}, mbpsErr};
  std::string out = "{\"bytes\":";
  out += std::to_string(r.Bytes);
  out += ",\"seconds\":";
  out += seconds;
  out += ",\"mbps\":";
  out += mbps;
  out += ",\"connections\":";
  out += std::to_string(r.Connections);
  if (r.Latency) {
    const latencyReport& l = *r.Latency;
    // Each key carries the punctuation before it, and the first also opens the latency object, so
    // the order of the entries matters.
    const std::pair<const char*, const std::optional<double>&> figures[] = {
        {",\"latency\":{\"idle\":", l.idle},
        {",\"loaded\":", l.loaded},
        {",\"loadedP90\":", l.loadedP90},
        {",\"jitter\":", l.jitter},
        {",\"loadedTcpRtt\":", l.loadedTcpRtt},
    };
    for (const auto& [key, value] : figures) {
      out += key;
      if (!value) {
        out += "null";
        continue;
      }
      auto [number, err] = jsonNumber(*value);
      if (err) return {{}, err};
      out += number;
    }
    out += '}';
  }
  out += '}';
  return {std::move(out), {}};
}

}  // namespace kst
