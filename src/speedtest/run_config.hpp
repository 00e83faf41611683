// The run configuration record: a plain value, copied into the run and every
// worker. Where its values come from is the program's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/proxy_choice.hpp"
#include "runtime/clock.hpp"

namespace kst {

// Custom TLS client settings. No configuration the program builds sets them:
// absent means the platform's defaults (verify the chain against the system's
// roots and the name against the URL's host).
struct tlsSettings {};

inline constexpr std::int64_t maxConnections = 16;

struct config {
  std::string url;                  // base URL of the service, never ending in "/"
  std::optional<tlsSettings> tls;
  std::int64_t connections = 8;
  duration warmup = std::chrono::seconds(6);
  duration window = std::chrono::seconds(5);
  duration drain = std::chrono::seconds(3);
  proxyFunc proxy;                  // empty: always direct
  // Measure idle and loaded latency beside the throughput (opt-in: it adds
  // one probing connection and one key to the record).
  bool latency = false;
};

}  // namespace kst
