/*
 * Builds the log's text lines and writes them to one stdio stream. Operator lines go through
 * line(), which puts the program prefix in front, and then write(), which adds the optional
 * severity tag and the newline; access lines enter at write() and carry no prefix. Refusals,
 * evictions and malformed requests first ask their own budget through take(). What the budgets
 * held back, and the failed handshakes, come out later as totals from summary().
 */
#include "service_log.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

namespace kst::server {

namespace {

constexpr std::string_view prefix = "kestrix-speedtest-server: ";

// The whole seconds go through the calendar conversion and the rest is printed as three digits:
// 1.250 s after the epoch gives "1970-01-01T00:00:01.250Z". gmtime_r fills a local struct, so
// threads formatting at once share no buffer.
std::string utcTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t whole = seconds.count();
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[40];
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis.count()));
  return text;
}

// `text` as one line, whole, with the severity in front for the journal.
std::string composed(bool priorities, severity level, std::string_view text) {
  std::string out;
  // Room for a one-digit "<N>" tag and the newline.
  out.reserve(text.size() + 4);
  if (priorities) out.append("<").append(std::to_string(static_cast<int>(level))).append(">");
  out.append(text).push_back('\n');
  return out;
}

// Writes and flushes `text`. When the reader has gone the write fails (the
// service ignores SIGPIPE) and only this line is lost; the stream's error
// flag is cleared so that the next line tries again.
void writeWhole(std::FILE* out, const std::string& text) {
  // One fwrite for the whole line: stdio locks the stream for each call, which is what keeps lines
  // of several threads apart.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  std::clearerr(out);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// Quotes and backslashes gain a backslash, other bytes outside 0x20 to 0x7e become four
// characters, and the rest pass unchanged. The backslash itself has to be escaped, or a client
// sending the text \x0A would look the same as one sending a newline.
std::string escapedText(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, 0xC3 would be negative and index before the digit table; as unsigned
    // it splits into 12 and 3 and prints as \xC3.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20 || byte > 0x7e) {
      out.append("\\x");
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// "8:12345" matches device 8 and inode 12345. A missing colon, an empty half, a sign, a space or a
// second colon makes it false.
bool isJournalStream(std::string_view variable, std::uint64_t device, std::uint64_t inode) {
  const auto colon = variable.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == variable.size()) return false;
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    value = 0;
    for (const char c : digits) {
      // Checked before multiplying: up to this limit, value * 10 + 9 still fits in 64 bits, so a
      // long number is rejected and cannot wrap round to match.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::uint64_t wantDevice = 0, wantInode = 0;
  return number(variable.substr(0, colon), wantDevice) &&
         number(variable.substr(colon + 1), wantInode) && wantDevice == device &&
         wantInode == inode;
}

// The variable alone is not enough, since it is inherited even when the output is redirected;
// comparing device and inode tells whether this descriptor is still that stream. An unset variable
// or a failed fstat means no.
bool writesToJournal(int fd) {
  const char* variable = std::getenv("JOURNAL_STREAM");
  struct stat st{};
  if (!variable || fd < 0 || ::fstat(fd, &st) != 0) return false;
  return isJournalStream(variable, st.st_dev, st.st_ino);
}

// Asks about the journal on every call, having no object to remember the answer in. The severity
// tag must come first on the line, so the prefix is joined to the text before composed() runs.
void operatorLine(std::FILE* out, severity level, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  writeWhole(out, composed(writesToJournal(fileno(out)), level, line));
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string peerText(std::string_view address, bool v6, unsigned short port) {
  std::string out;
  if (v6) out.push_back('[');
  out.append(address);
  if (v6) out.push_back(']');
  return out + ":" + std::to_string(port);
}

std::string accessLine(const accessRecord& r) {
  // Cut to whole microseconds, then split: 1250 becomes 1 and 250, printed "1.250ms"; anything
  // under a microsecond shows as "0.000ms".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(r.duration).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%lld.%03lldms", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  std::string out = utcTime(r.start);
  out.append(" ").append(r.peer).append(" \"").append(escapedText(r.method)).append(" ");
  out.append(escapedText(r.target));
  out.append("\" ").append(std::to_string(r.status));
  out.append(" in=").append(std::to_string(r.received));
  out.append(" out=").append(std::to_string(r.sent));
  out.append(" ").append(duration);
  return out;
}

void serviceLog::write(severity level, std::string_view text) {
  writeWhole(out_, composed(priorities_, level, text));
}

void serviceLog::line(std::string_view text, severity level) {
  std::string out(prefix);
  out.append(text);
  write(level, out);
}

// The lock covers only the budget's decision, so a slow reader of the log does not hold up other
// threads here. The clock is read under it too, which keeps the times a budget sees from going
// backwards.
bool serviceLog::take(lineBudget& budget) {
  std::lock_guard lock(mu_);
  return budget.take(std::chrono::steady_clock::now());
}

void serviceLog::refusedConnection(std::string_view peer, std::size_t open,
                                   std::size_t openFromPeer, bool answered) {
  // Asked before any text is built, so a flood of refusals costs little once the window's lines
  // are used up.
  if (!take(refusals_)) return;
  line("refused a connection from " + std::string(peer) + ": no room (" + std::to_string(open) +
           " open, " + std::to_string(openFromPeer) + " from that client); " +
           (answered ? "answered 503" : "closed at once"),
       severity::warning);
}

void serviceLog::evictedConnection(evictionReason reason, std::string_view peer,
                                   std::chrono::steady_clock::duration waited,
                                   std::string_view forPeer) {
  if (!take(evictions_)) return;
  line("evicted a connection from " + std::string(peer) +
           (reason == evictionReason::silent ? " (no request in " : " (idle for ") +
           seconds(waited) + ") to make room for " + std::string(forPeer),
       severity::warning);
}

// Spends a budget of its own, so bad requests cannot use up the lines meant for refusals or
// evictions.
void serviceLog::malformedRequest(std::string_view peer, std::string_view why) {
  if (!take(malformed_)) return;
  line("refused a malformed request from " + std::string(peer) + ": " + std::string(why),
       severity::notice);
}

void serviceLog::summary() {
  std::size_t refusals = 0, evictions = 0, malformed = 0;
  {
    // Takes the three counts together and releases the lock before writing; an event held back
    // after that belongs to the next summary.
    std::lock_guard lock(mu_);
    refusals = refusals_.takeSuppressed();
    evictions = evictions_.takeSuppressed();
    malformed = malformed_.takeSuppressed();
  }
  const auto suppressed = [this](std::size_t n, std::string_view what, severity level) {
    if (n == 0) return;
    line("suppressed " + std::to_string(n) + " more " + std::string(what) + " line" +
             (n == 1 ? "" : "s"),
         level);
  };
  suppressed(refusals, "refused connection", severity::warning);
  suppressed(evictions, "eviction", severity::warning);
  suppressed(malformed, "malformed request", severity::notice);
  // Reads and zeroes in one step, so a failure counted by another thread meanwhile lands in this
  // total or the next one. Relaxed order is enough, as no other data depends on the counter.
  if (const auto failed = handshakeFailures_.exchange(0, std::memory_order_relaxed)) {
    line(std::to_string(failed) + " TLS handshake" + (failed == 1 ? "" : "s") + " failed",
         severity::notice);
  }
}

void serviceLog::access(const accessRecord& r) {
  // Tested before accessLine() so that a disabled log costs no formatting.
  if (!accessLog_) return;
  write(severity::info, accessLine(r));
}

}  // namespace kst::server
