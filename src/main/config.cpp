#include "main/config.hpp"

namespace kst {

// Placeholder until the environment is read.
config defaultConfig() {
  config c;
  c.url = "https://speedtest.kestrix.example";
  return c;
}

std::pair<config, error> configFromEnv() { return {defaultConfig(), {}}; }

}  // namespace kst
