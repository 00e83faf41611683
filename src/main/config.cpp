#include "main/config.hpp"

namespace kst {

// Placeholder until the environment is read.
config defaultConfig() { return config{.url = "https://speedtest.kestrix.example"}; }

std::pair<config, error> configFromEnv() { return {defaultConfig(), {}}; }

}  // namespace kst
