#include "http/resolve.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/zone.hpp"

namespace kst {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What a lookup thread shares with the one waiting for it: the answer, and an
// eventfd that becomes readable when the answer is there. The thread touches
// nothing of the runtime, so it may outlive the run and the process may end
// while it still runs.
struct pendingLookup {
  std::mutex mu;
  std::optional<lookupResult> answer;
  int ready = -1;

  pendingLookup() : ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  pendingLookup(const pendingLookup&) = delete;
  pendingLookup& operator=(const pendingLookup&) = delete;
  ~pendingLookup() {
    if (ready >= 0) ::close(ready);
  }

  void give(lookupResult r) {
    {
      std::lock_guard lock(mu);
      answer = std::move(r);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(ready, &one, sizeof one);
  }
};

boost::system::error_code lookupError(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SYSTEM:
      return {errno, boost::system::system_category()};
    default:
      return asio::error::no_recovery;
  }
}

bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

lookupResult systemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return {lookupError(rc), {}};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(e);
  }
  if (endpoints.empty()) return {asio::error::host_not_found, {}};
  return {boost::system::error_code{}, std::move(endpoints)};
}

bool isLocalhostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view name = "localhost";
  if (host.size() < name.size()) return false;
  if (!equalsLower(host.substr(host.size() - name.size()), name)) return false;
  // "localhost" itself, or a label ending in a dot before it; not "mylocalhost".
  return host.size() == name.size() || (host[host.size() - name.size() - 1] == '.' && host.size() > name.size() + 1);
}

asio::awaitable<lookupResult> resolve(asio::any_io_executor ex, std::string host, std::string port,
                                      lookupFunc lookup) {
  unsigned short portNumber = 0;
  const auto [end, pec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  const bool numericPort = pec == std::errc() && end == port.data() + port.size();
  boost::system::error_code ec;
  // A link-local address with its zone ("fe80::1%eth0"), as a route gives it:
  // the zone's interface becomes the scope id, which picks the link.
  if (const auto percent = host.find('%'); percent != std::string::npos && numericPort) {
    auto v6 = asio::ip::make_address_v6(host.substr(0, percent), ec);
    if (ec) co_return lookupResult{ec, {}};
    const auto [scope, serr] = scopeIdOf(std::string_view(host).substr(percent + 1));
    if (serr) co_return lookupResult{asio::error::no_such_device, {}};
    v6.scope_id(scope);
    co_return lookupResult{ec, {tcp::endpoint(v6, portNumber)}};
  }
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && numericPort) co_return lookupResult{ec, {tcp::endpoint(address, portNumber)}};
  if (numericPort && isLocalhostName(host)) {
    co_return lookupResult{boost::system::error_code{},
                           {tcp::endpoint(asio::ip::address_v6::loopback(), portNumber),
                            tcp::endpoint(asio::ip::address_v4::loopback(), portNumber)}};
  }

  auto pending = std::make_shared<pendingLookup>();
  if (pending->ready < 0) co_return lookupResult{{errno, boost::system::system_category()}, {}};
  const int readyFd = ::dup(pending->ready);
  if (readyFd < 0) co_return lookupResult{{errno, boost::system::system_category()}, {}};
  asio::posix::stream_descriptor ready(ex);
  boost::system::error_code aec;
  ready.assign(readyFd, aec);  // registers it with the event loop, which may refuse
  if (aec) {
    ::close(readyFd);
    co_return lookupResult{aec, {}};
  }
  if (!lookup) lookup = systemLookup;
  try {
    std::thread([pending, lookup = std::move(lookup), host, port] {
      // The thread's entry point: a lookup that throws is a failed one.
      lookupResult r{asio::error::host_not_found, {}};
      try {
        r = lookup(host, port);
      } catch (...) {
      }
      pending->give(std::move(r));
    }).detach();
  } catch (const std::system_error& e) {
    co_return lookupResult{e.code(), {}};
  }
  // A cancellation ends this wait; the thread then gives its answer to no one.
  auto [wec] = co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return lookupResult{wec, std::vector<tcp::endpoint>{}};
  std::lock_guard lock(pending->mu);
  co_return std::move(pending->answer).value_or(lookupResult{asio::error::host_not_found, {}});
}

}  // namespace kst
