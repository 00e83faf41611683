// The speed-test service executable, started on a free loopback port for a
// test and stopped with SIGTERM when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace kst::testing {

class serviceProcess {
 public:
  struct tlsFiles {
    std::string cert;
    std::string key;
  };

  // Returns once the service has announced that it is listening; throws when
  // it does not within a generous bound. It runs `threads` I/O threads.
  explicit serviceProcess(const std::string& program, std::optional<tlsFiles> tls = std::nullopt,
                          unsigned threads = 1);
  serviceProcess(const serviceProcess&) = delete;
  serviceProcess& operator=(const serviceProcess&) = delete;
  ~serviceProcess();

  std::uint16_t port() const { return port_; }

 private:
  childProcess child_;
  ownedFd out_;  // kept open: a write to a closed pipe would end the service
  std::uint16_t port_ = 0;
};

}  // namespace kst::testing
