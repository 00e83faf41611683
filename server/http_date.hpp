// The Date header's value, formatted at most once a second.
#pragma once

#include <array>
#include <ctime>
#include <string_view>

namespace kst::server {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a time, or "" if the
// time cannot be broken down.
std::string_view formatHttpDate(std::time_t when, std::array<char, 32>& out);

// One per connection: the text is rebuilt only when the second changes.
class httpDate {
 public:
  std::string_view now();
  // The second of the text now() returned last.
  std::time_t second() const { return second_; }

 private:
  std::time_t second_ = -1;
  std::array<char, 32> text_{};
  std::string_view view_;
};

}  // namespace kst::server
