// The process's own figures for the metrics (CPU time, memory, descriptors,
// start time), as the Prometheus client libraries name them: read from
// /proc, with the reading of each file a plain function of its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst::server {

// The fields of /proc/self/stat the metrics use.
struct procSelfStat {
  std::uint64_t userTicks = 0;    // utime, clock ticks
  std::uint64_t systemTicks = 0;  // stime, clock ticks
  std::uint64_t startTicks = 0;   // starttime, clock ticks after boot
  std::uint64_t virtualBytes = 0; // vsize
  std::uint64_t residentPages = 0;  // rss
};

// The text of /proc/self/stat read; nullopt when it is not of that form.
// The command name may hold spaces and parentheses: the fields begin
// after its last ")".
std::optional<procSelfStat> parseProcSelfStat(std::string_view text);

// The boot time, seconds since the epoch, from the "btime" line of
// /proc/stat; nullopt without one.
std::optional<std::uint64_t> parseBootTime(std::string_view text);

// What the process metrics give; an unknown figure leaves its metric out.
struct processFigures {
  std::optional<double> cpuSeconds;
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> startTimeSeconds;  // since the epoch
  std::optional<double> openFds;
  std::optional<double> maxFds;
};

// The figures from what /proc told, with the system's clock tick rate and
// page size.
struct processReadings {
  std::optional<procSelfStat> stat;
  std::optional<std::uint64_t> bootTime;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;  // the soft limit
  long ticksPerSecond = 0;
  long pageSize = 0;
};
processFigures figuresOf(const processReadings& r);

// Reads them now: /proc/self/stat, /proc/stat, the entries of
// /proc/self/fd (less the one that lists them) and the descriptor limit.
processReadings readProcess();

}  // namespace kst::server
