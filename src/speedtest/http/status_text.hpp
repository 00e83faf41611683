// How a response's status is reported: "404 Not Found".
#pragma once

#include <string>
#include <string_view>

namespace kst {

// The three-digit code, a space and the reason phrase as received.
inline std::string statusText(unsigned code, std::string_view reason) {
  return std::to_string(code) + " " + std::string(reason);
}

}  // namespace kst
