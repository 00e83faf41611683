/*
 * Gathers the process's own figures in two stages. readProcess does the reading and keeps raw
 * counts; figuresOf then turns them into seconds and bytes without touching the system. Between
 * the two, parsers walk a string_view field by field, shortening it as they go. A reading that
 * fails stays empty, and the figures that need it are left out while the others still come
 * through.
 */
#include "process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kst::server {

namespace {

// The next space-separated field of `rest`, taken off it.
std::string_view nextField(std::string_view& rest) {
  // Only spaces are skipped, so at a newline the field comes back empty and the newline stays in
  // `rest`: an empty field means the line or the text has ended.
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \n");
  const auto field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

std::optional<std::uint64_t> unsignedOf(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first non-digit and reports overflow through `ec`. "12" gives 12,
  // while "12a" leaves `at` short of the end and "-1" is an error for an unsigned type.
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> fileText(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  // The listing holds a descriptor of its own while it runs, so that one must not be counted. "."
  // and ".." drop out because they are not numbers.
  const int own = ::dirfd(dir);
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const auto number = unsignedOf(entry->d_name);
    if (number && static_cast<int>(*number) != own) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<procSelfStat> parseProcSelfStat(std::string_view text) {
  const auto close = text.rfind(')');
  // npos is the largest value, so a text without "(" also fails this comparison.
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields are numbered from 1 (the pid); the state, field 3, comes first
  // after the name.
  constexpr int utime = 14, stime = 15, starttime = 22, vsize = 23, rss = 24;
  procSelfStat stat;
  for (int field = 3; field <= rss; ++field) {
    const auto value = nextField(rest);
    if (value.empty()) return std::nullopt;
    // Fields that are not kept are stepped over unparsed, since some of them may be negative and
    // unsignedOf would refuse the whole text.
    if (field != utime && field != stime && field != starttime && field != vsize && field != rss) {
      continue;
    }
    const auto number = unsignedOf(value);
    if (!number) return std::nullopt;
    switch (field) {
      case utime: stat.userTicks = *number; break;
      case stime: stat.systemTicks = *number; break;
      case starttime: stat.startTicks = *number; break;
      case vsize: stat.virtualBytes = *number; break;
      default: stat.residentPages = *number; break;
    }
  }
  return stat;
}

std::optional<std::uint64_t> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (nextField(line) != "btime") continue;
    const auto value = nextField(line);
    // The line must hold the key and one value; a third field makes it malformed.
    if (!nextField(line).empty()) return std::nullopt;
    return unsignedOf(value);
  }
  return std::nullopt;
}

processFigures figuresOf(const processReadings& r) {
  processFigures f;
  // sysconf gives -1 on failure, so the rate is checked before dividing. At 100 ticks a second,
  // 250 user and 50 system ticks are 3 seconds; a boot time of 1000 with a start at tick 550 gives
  // 1005.5.
  if (r.stat && r.ticksPerSecond > 0) {
    const auto ticks = static_cast<double>(r.ticksPerSecond);
    f.cpuSeconds = static_cast<double>(r.stat->userTicks + r.stat->systemTicks) / ticks;
    if (r.bootTime) {
      f.startTimeSeconds = static_cast<double>(*r.bootTime) + static_cast<double>(r.stat->startTicks) / ticks;
    }
  }
  if (r.stat) {
    f.virtualBytes = static_cast<double>(r.stat->virtualBytes);
    if (r.pageSize > 0) {
      f.residentBytes = static_cast<double>(r.stat->residentPages) * static_cast<double>(r.pageSize);
    }
  }
  if (r.openFds) f.openFds = static_cast<double>(*r.openFds);
  if (r.maxFds) f.maxFds = static_cast<double>(*r.maxFds);
  return f;
}

processReadings readProcess() {
  processReadings r;
  if (const auto text = fileText("/proc/self/stat")) r.stat = parseProcSelfStat(*text);
  if (const auto text = fileText("/proc/stat")) r.bootTime = parseBootTime(*text);
  r.openFds = openDescriptors();
  rlimit limit{};
  // An unlimited soft limit has no number to report, so maxFds stays empty.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    r.maxFds = limit.rlim_cur;
  }
  r.ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  r.pageSize = ::sysconf(_SC_PAGESIZE);
  return r;
}

}  // namespace kst::server
