// What the collector makes of one run of the program, and the node_exporter
// textfile it writes from them, in the Prometheus text format: base units
// (bytes, seconds), one `direction` label, a failure's reason as a label of
// an info metric. No I/O here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst {

// How one run of the program ended, as its parent saw it.
struct clientExit {
  int code = -1;   // exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it
  std::string out;
  std::string err;
};

// One direction's outcome.
struct directionResult {
  std::string direction;  // "download" or "upload"
  bool ok = false;
  std::int64_t bytes = 0;
  double seconds = 0;
  std::int64_t connections = 0;
  std::string reason;                 // why it failed; empty on success
  double finishedAt = 0;              // Unix time the run ended
  std::optional<double> lastSuccess;  // Unix time of the latest success
};

// The outcome of a run that ended as `exit` at Unix time `now`: success with
// the JSON record's figures, or failure with the reason from the failure
// line (what follows "Speed test failed: "), or one describing how the
// program ended otherwise.
directionResult resultOf(std::string direction, const clientExit& exit, double now);

// The latest success of each direction named in an earlier textfile.
std::map<std::string, double> lastSuccesses(std::string_view previous);

// The textfile for `results`.
std::string metricsText(const std::vector<directionResult>& results);

}  // namespace kst
