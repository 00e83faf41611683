// One step of a TLS session taken without waiting, and a session that can
// carry another one: a session to a service inside an https proxy's session
// reads and writes its records as the outer session's data, one step at a
// time.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace kst {

// Bytes moved, or what to wait for before trying again, or how it ended.
struct tlsStep {
  std::size_t n = 0;
  std::optional<boost::asio::socket_base::wait_type> wait{};
  boost::system::error_code ec{};
};

// A session whose application data can carry another session's records.
class tlsCarrier {
 public:
  virtual tlsStep readStep(void* data, std::size_t size) = 0;
  virtual tlsStep writeStep(const void* data, std::size_t size) = 0;

 protected:
  ~tlsCarrier() = default;
};

}  // namespace kst
