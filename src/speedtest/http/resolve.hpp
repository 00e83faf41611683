// Name resolution for dialling.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kst {

// The addresses of host:port in the resolver's order; an address literal is
// taken as it is. A cancellation ends the wait at once.
boost::asio::awaitable<std::pair<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    boost::asio::any_io_executor ex, std::string host, std::string port);

}  // namespace kst
