// Which exchange a request asks for, decided from its method and target
// alone, so the rules are plain functions without any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst::server {

enum class routeKind {
  latency,      // 204, no body
  download,     // 200 with `bytes` bytes
  upload,       // read the body, then acknowledge it
  badRequest,   // 400: a download without a valid bytes=N
  notFound,     // 404
  wrongMethod,  // 405; `allow` names the method that works
};

struct route {
  routeKind kind = routeKind::notFound;
  std::uint64_t bytes = 0;
  std::string_view allow;
};

// `basePath` is "" or "/prefix" without a trailing slash; the exchanges live
// right under it; `target` is in origin form. Method names are
// case-sensitive, as HTTP has them. HEAD is served wherever GET is.
route routeFor(std::string_view method, std::string_view target, std::string_view basePath,
               std::uint64_t maxDownload);

// The origin form ("/path?query") of a request target: an absolute-form
// target ("http://host/path?query") loses its scheme and authority (an empty
// path with no query is "/"); anything else comes back as it is.
std::string_view originForm(std::string_view target);

// The N of a query holding exactly one "bytes=N" (other parameters are
// ignored); nullopt when it is missing, repeated or not a plain decimal.
std::optional<std::uint64_t> downloadSize(std::string_view query);

}  // namespace kst::server
