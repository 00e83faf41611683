// kestrix-speedtest-collect: runs a download and an upload test as the
// program's parent and writes what they gave to a node_exporter textfile, for
// a systemd timer. Exit status 0 when both tests passed, 1 otherwise; each
// failure is a line on standard error, with the journal's warning priority
// when standard error is the journal.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/collect/client_child.hpp"
#include "main/collect/collect_metrics.hpp"
#include "main/collect/textfile_write.hpp"
#include "main/output.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: kestrix-speedtest-collect [--output FILE] [--client PROGRAM] | --version\n";
constexpr const char* defaultOutput = "/var/lib/prometheus/node-exporter/kestrix_speedtest.prom";
constexpr const char* defaultClient = "/usr/bin/kestrix-speedtest";

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One line on standard error; under systemd (which names the journal stream
// in JOURNAL_STREAM) led by the syslog priority the journal takes from it.
void log(int priority, const std::string& text) {
  const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  const std::string lead = journal ? "<" + std::to_string(priority) + ">" : "";
  kst::writeLine(STDERR_FILENO, lead + "kestrix-speedtest-collect: " + text + "\n");
}
constexpr int warning = 4;
constexpr int info = 6;

}  // namespace

int main(int argc, char** argv) {
  std::string output = defaultOutput;
  std::string client = defaultClient;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--version" && argc == 2) {
      kst::writeLine(STDOUT_FILENO, std::string("kestrix-speedtest-collect ") + KST_VERSION + "\n");
      return 0;
    }
    if ((word == "--output" || word == "--client") && i + 1 < argc) {
      (word == "--output" ? output : client) = argv[++i];
      continue;
    }
    kst::writeLine(STDERR_FILENO, usage);
    return 2;
  }

  const auto previous = kst::lastSuccesses(kst::readTextfile(output).value_or(""));
  std::vector<kst::directionResult> results;
  for (const auto& [direction, word] : {std::pair{"download", "down"}, std::pair{"upload", "up"}}) {
    auto [exit, startErr] = kst::runClient(client, {word, "--json"});
    if (startErr) {
      exit = kst::clientExit{.code = 127, .signal = 0, .out = {}, .err = startErr.message()};
    }
    kst::directionResult r = kst::resultOf(direction, exit, unixNow());
    if (!r.lastSuccess) {
      if (auto it = previous.find(direction); it != previous.end()) r.lastSuccess = it->second;
    }
    if (r.ok) {
      log(info, std::string(direction) + ": " + std::to_string(r.bytes) + " bytes in " + std::to_string(r.seconds) +
                    " s over " + std::to_string(r.connections) + " connections");
    } else {
      log(warning, std::string(direction) + " failed: " + r.reason);
    }
    results.push_back(std::move(r));
  }

  if (kst::error e = kst::replaceTextfile(output, kst::metricsText(results))) {
    log(warning, "cannot write the textfile: " + e.message());
    return 1;
  }
  for (const auto& r : results) {
    if (!r.ok) return 1;
  }
  return 0;
}
