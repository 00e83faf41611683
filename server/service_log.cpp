#include "service_log.hpp"

#include <ctime>

namespace kst::server {

namespace {

constexpr std::string_view prefix = "kestrix-speedtest-server: ";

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

}  // namespace

std::string peerText(std::string_view address, bool v6, unsigned short port) {
  std::string out;
  if (v6) out.push_back('[');
  out.append(address);
  if (v6) out.push_back(']');
  return out + ":" + std::to_string(port);
}

std::string accessLine(const accessRecord& r) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(r.duration).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%lld.%03lldms", static_cast<long long>(micros / 1000),
                static_cast<long long>(micros % 1000));
  std::string out = utcTime(r.start);
  out.append(" ").append(r.peer).append(" \"").append(r.method).append(" ").append(r.target);
  out.append("\" ").append(std::to_string(r.status));
  out.append(" in=").append(std::to_string(r.received));
  out.append(" out=").append(std::to_string(r.sent));
  out.append(" ").append(duration);
  return out;
}

void serviceLog::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void serviceLog::line(std::string_view text) {
  std::string out(prefix);
  out.append(text).push_back('\n');
  write(out);
}

void serviceLog::refusedConnection(std::string_view peer, std::size_t open,
                                   std::size_t openFromPeer, bool answered) {
  {
    std::lock_guard lock(mu_);
    if (!refusals_.take(std::chrono::steady_clock::now())) return;
  }
  line("refused a connection from " + std::string(peer) + ": no room (" + std::to_string(open) +
       " open, " + std::to_string(openFromPeer) + " from that address); " +
       (answered ? "answered 503" : "closed at once"));
}

void serviceLog::malformedRequest(std::string_view peer, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (!malformed_.take(std::chrono::steady_clock::now())) return;
  }
  line("refused a malformed request from " + std::string(peer) + ": " + std::string(why));
}

void serviceLog::summary() {
  std::size_t refusals = 0;
  std::size_t malformed = 0;
  {
    std::lock_guard lock(mu_);
    refusals = refusals_.takeSuppressed();
    malformed = malformed_.takeSuppressed();
  }
  if (refusals > 0) {
    line("suppressed " + std::to_string(refusals) + " more refused connection line" +
         (refusals == 1 ? "" : "s"));
  }
  if (malformed > 0) {
    line("suppressed " + std::to_string(malformed) + " more malformed request line" +
         (malformed == 1 ? "" : "s"));
  }
  if (const auto failed = handshakeFailures_.exchange(0, std::memory_order_relaxed)) {
    line(std::to_string(failed) + " TLS handshake" + (failed == 1 ? "" : "s") + " failed");
  }
}

void serviceLog::access(const accessRecord& r) {
  if (!accessLog_) return;
  auto text = accessLine(r);
  text.push_back('\n');
  write(text);
}

}  // namespace kst::server
