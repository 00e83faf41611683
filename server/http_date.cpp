/*
 * Writes a time as HTTP's date text into a buffer the caller owns, and keeps the latest text while
 * the clock stays within one second.
 */
#include "http_date.hpp"

#include <cstdio>

namespace kst::server {

std::string_view formatHttpDate(std::time_t when, std::array<char, 32>& out) {
  std::tm utc{};
  // A time whose year does not fit tm fails here.
  if (!gmtime_r(&when, &utc)) return {};
  // strftime's %a and %b follow the locale; HTTP wants the English names.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int n = std::snprintf(out.data(), out.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // snprintf returns the length it wanted, so 32 or more means the text was cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  return {out.data(), static_cast<std::size_t>(n)};
}

std::string_view httpDate::now() {
  const std::time_t second = std::time(nullptr);
  // second_ starts at -1, so the first call formats.
  if (second != second_) {
    second_ = second;
    view_ = formatHttpDate(second, text_);
  }
  return view_;
}

}  // namespace kst::server
