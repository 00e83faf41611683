/*
 * Keeps the head of the 204 between calls and rebuilds it only for a new second.
 */
#include "no_content_answer.hpp"

#include <string_view>

namespace kst::server {

namespace {

constexpr std::string_view endKept = "\r\n";
constexpr std::string_view endClosing = "Connection: close\r\n\r\n";

}  // namespace

std::array<boost::asio::const_buffer, 2> noContentAnswer::bytes(httpDate& date, bool keepAlive) {
  const auto text = date.now();
  if (second_ != date.second() || head_.empty()) {
    second_ = date.second();
    head_.assign("HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nDate: ");
    head_.append(text).append("\r\n");
  }
  // The ending is a separate constant buffer, so head_ serves both kinds of connection unchanged.
  return {boost::asio::buffer(head_), boost::asio::buffer(keepAlive ? endKept : endClosing)};
}

}  // namespace kst::server
