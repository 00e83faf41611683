/*
 * Turns the command words into at most one speed test and an exit status. `--version` alone
 * answers at once; otherwise a mode word, optionally followed by `--json`, leads to the
 * configuration, then the run, then the printed result. A failure in any of those later stages
 * becomes one line on errFd and status 1.
 */
#include "main/cli.hpp"

#include <optional>
#include <string>

#include "main/format.hpp"
#include "main/output.hpp"

namespace kst {

namespace {

std::optional<mode> modeOfWord(std::string_view word) {
  if (word == "down") return modeDown;
  if (word == "up") return modeUp;
  return std::nullopt;
}

void writeFailure(int errFd, const error& err) {
  writeLine(errFd, "Speed test failed: " + err.message() + "\n");
}

}  // namespace

int cli(std::span<const std::string_view> args, int outFd, int errFd, const cliCalls& calls) {
  const std::size_t n = args.size();
  if (n == 1 && args[0] == "--version") {
    writeLine(outFd, versionLine);
    return 0;
  }
  // The size check comes first because args[0] does not exist when no words were given. "down x"
  // has n == 2 with json false, so it gets the usage line and status 2.
  const std::optional<mode> m = n >= 1 ? modeOfWord(args[0]) : std::nullopt;
  const bool json = n == 2 && args[1] == "--json";
  if (!m || n > 2 || (n == 2 && !json)) {
    writeLine(errFd, usageLine);
    return 2;
  }

  // Only an accepted command line reads the configuration, so a bad one
  // always gets the usage line.
  auto [cfg, cfgErr] = calls.readConfig();
  if (cfgErr) {
    writeFailure(errFd, cfgErr);
    return 1;
  }

  // Stays empty with --json, so that the record is the only thing this function writes to outFd.
  progressFunc progress;
  if (!json) {
    progress = [outFd](double mbps) { writeLine(outFd, formatMbps(mbps) + "\n"); };
  }
  const runResult r = calls.runTest(scope::background(), *m, std::move(progress), std::move(cfg));
  if (r.err) {
    writeFailure(errFd, r.err);
    return 1;
  }

  if (!json) {
    writeLine(outFd, formatMbps(r.mbps) + "\n");
    return 0;
  }
  auto [record, encodeErr] =
      encodeResult(result{.Bytes = r.bytes, .Seconds = r.seconds, .Mbps = r.mbps, .Connections = r.connections,
                          .Latency = r.latency});
  if (encodeErr) {
    writeFailure(errFd, encodeErr);
    return 1;
  }
  writeLine(outFd, record + "\n");
  return 0;
}

}  // namespace kst
