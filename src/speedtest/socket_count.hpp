// The acknowledged-byte count of an upload: what the kernel says the service
// acknowledged on the ready workers' TCP connections since the measurement
// began, summed over their socket ledgers, live and closed connections alike.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speedtest/socket_ledger.hpp"

namespace kst {

class socketCount {
 public:
  // One ledger per ready worker. `tls`: the service is reached over TLS;
  // TLS record overhead is then taken off the count.
  socketCount(std::vector<std::shared_ptr<socketLedger>> ledgers, bool tls)
      : ledgers_(std::move(ledgers)), tls_(tls) {}

  // Takes every connection's baseline and switches the ledgers to counting.
  // The count is valid only if every ledger had a live connection and every
  // baseline could be read.
  void start();

  // Bytes acknowledged since start(); (0, false) when no reading is possible.
  // Safe to call from several threads at once.
  std::pair<std::int64_t, bool> delivered() const;

  bool ok() const { return ok_; }

 private:
  const std::vector<std::shared_ptr<socketLedger>> ledgers_;
  const bool tls_;
  bool ok_ = false;  // written by start() only, before any delivered()
};

// TLS 1.2/1.3 records of 16,384 bytes of data cost 22 bytes of framing on the
// wire; the count is scaled by 16384/16406, rounded down, for every count.
std::uint64_t withoutTlsOverhead(std::uint64_t total);

}  // namespace kst
