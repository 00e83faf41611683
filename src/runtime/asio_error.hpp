// Asio's error codes as our error values.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "runtime/error.hpp"

namespace kst {

// "what: reason", with the system's reason ("Connection refused") starting in
// lower case like the program's own messages; no error for a zero code.
inline error ioError(std::string_view what, const boost::system::error_code& ec) {
  if (!ec) return {};
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  if (what.empty()) return error(reason);
  return error(std::string(what) + ": " + reason);
}

}  // namespace kst
