// Name resolution for dialling: address literals as they are, the names of
// this machine without asking anyone, and every other name through a lookup
// that the run never waits on longer than its caller does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kst {

using lookupResult = std::pair<boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>>;

// A blocking lookup of host:port. It runs on a thread of its own that nobody
// joins, so it may take as long as it likes; it must use nothing but its
// arguments and what it owns.
using lookupFunc = std::function<lookupResult(const std::string& host, const std::string& port)>;

// The C library's resolver (getaddrinfo), addresses in its order.
lookupResult systemLookup(const std::string& host, const std::string& port);

// Whether `host` names this machine: "localhost" or a name under
// ".localhost", in any letter case, with or without the final dot. Such
// names mean the loopback addresses and are never sent to a name server.
bool isLocalhostName(std::string_view host);

// The addresses of host:port: an address literal as it is (a link-local one
// may carry its zone, "fe80::1%eth0": no_such_device when the zone names no
// interface); a localhost name as ::1 and 127.0.0.1; any other name as
// `lookup` (empty: systemLookup) answers. A cancellation ends the wait at once
// and abandons the lookup, which then finishes on its own thread without
// keeping anything else alive.
boost::asio::awaitable<lookupResult> resolve(boost::asio::any_io_executor ex, std::string host, std::string port,
                                             lookupFunc lookup = {});

}  // namespace kst
