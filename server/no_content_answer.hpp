// The answer to /latency, asked for many times a second: its bytes are kept
// ready and rebuilt when the date changes, where building a message and
// serializing it would cost more than the rest of the request.
#pragma once

#include <array>
#include <ctime>
#include <string>

#include <boost/asio/buffer.hpp>

#include "http_date.hpp"

namespace kst::server {

class noContentAnswer {
 public:
  // The 204's bytes, valid until the next call; `date` dates them.
  std::array<boost::asio::const_buffer, 2> bytes(httpDate& date, bool keepAlive);

 private:
  std::string head_;  // up to the Connection field
  std::time_t second_ = -1;
};

}  // namespace kst::server
