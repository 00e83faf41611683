/*
 * Maps a request's method and target to a route, with the size to send or the allowed method where
 * one applies. routeFor expects a target that starts with the path, which originForm makes out of
 * an absolute URL; it strips the base path and compares the rest exactly. An unknown path gives a
 * default route.
 */
#include "routes.hpp"

#include "decimal.hpp"

namespace kst::server {

std::optional<std::uint64_t> downloadSize(std::string_view query) {
  std::optional<std::uint64_t> size;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Other parameters are passed over: "a=1&bytes=5" gives 5. The name is compared as sent,
    // without percent-decoding.
    if (pair.substr(0, eq) != "bytes") continue;
    // A repeated bytes= is ambiguous: refuse it rather than pick one.
    if (seen || eq == std::string_view::npos) return std::nullopt;
    seen = true;
    size = parseDecimal(pair.substr(eq + 1));
    if (!size) return std::nullopt;
  }
  return size;
}

route routeFor(std::string_view method, std::string_view target, std::string_view basePath,
               std::uint64_t maxDownload) {
  if (!target.starts_with(basePath)) return {};
  target.remove_prefix(basePath.size());
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  // HEAD asks for GET's answer without its body.
  const bool get = method == "GET" || method == "HEAD";
  if (path == "/latency") {
    if (!get) return {routeKind::wrongMethod, 0, "GET"};
    return {routeKind::latency, 0, {}};
  }
  if (path == "/down") {
    if (!get) return {routeKind::wrongMethod, 0, "GET"};
    const auto size = downloadSize(query);
    // A size equal to the limit passes; a missing, repeated or unreadable one gets the same answer
    // as one too large.
    if (!size || *size > maxDownload) return {routeKind::badRequest, 0, {}};
    return {routeKind::download, *size, {}};
  }
  if (path == "/upload") {
    if (method != "POST") return {routeKind::wrongMethod, 0, "POST"};
    return {routeKind::upload, 0, {}};
  }
  return {};
}

std::string_view originForm(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target;
  for (const char c : target.substr(0, scheme)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return target;
  }
  const std::string_view rest = target.substr(scheme + 3);
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

}  // namespace kst::server
