// Asio's error codes as our error values.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "speedtest/runtime/error.hpp"

namespace kst {

// "what: the code's message"; no error for a zero code.
inline error fromCode(const boost::system::error_code& ec, std::string_view what) {
  if (!ec) return {};
  if (what.empty()) return error(ec.message());
  return error(std::string(what) + ": " + ec.message());
}

}  // namespace kst
