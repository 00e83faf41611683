#include "page.hpp"

#include <string>

#include <boost/beast/http/field.hpp>

namespace kst::server {
namespace {

// The page loads its scripts and its style sheet from this origin and talks
// to nothing else; nothing of it may be framed, and no inline script runs.
constexpr std::string_view contentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const pageFile* fileNamed(std::string_view name) {
  for (const auto& f : pageFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void setSafeFields(textResponse& res) {
  res.set("Content-Security-Policy", contentPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

}  // namespace

std::optional<textResponse> pageAnswer(std::string_view method, std::string_view target,
                                       std::string_view basePath, bool keepAlive) {
  if (!target.starts_with(basePath)) return std::nullopt;
  target.remove_prefix(basePath.size());
  const std::string_view path = target.substr(0, target.find('?'));
  const bool bare = path.empty() && !basePath.empty();
  if (!bare && (!path.starts_with('/') || !fileNamed(path.substr(1)))) return std::nullopt;

  if (method != "GET" && method != "HEAD") {
    return statusResponse(http::status::method_not_allowed, keepAlive, "GET");
  }
  if (bare) {
    // Relative addresses in the page resolve under the prefix only from
    // prefix + "/".
    auto res = statusResponse(http::status::permanent_redirect, keepAlive);
    res.set(http::field::location, std::string(basePath) + "/");
    return res;
  }
  const pageFile& file = *fileNamed(path.substr(1));
  textResponse res{http::status::ok, 11};
  res.set(http::field::content_type, file.type);
  // A new version of the service may serve a new page: ask each time.
  res.set(http::field::cache_control, "no-cache");
  setSafeFields(res);
  res.body() = std::string(file.body);
  res.content_length(res.body().size());
  res.keep_alive(keepAlive);
  return res;
}

}  // namespace kst::server
