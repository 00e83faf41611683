/*
 * Builds HTTP/1.1 responses with keep-alive already decided, so that the caller only has to write
 * them. Each forbids storing, so that an answer comes from the service and not from a cache in
 * between.
 */
#include "responses.hpp"

#include <boost/beast/http/field.hpp>

namespace kst::server {

textResponse statusResponse(http::status status, bool keepAlive, std::string_view allow) {
  textResponse res{status, 11};
  // A 204 may not carry a body or a Content-Length, so it gets neither.
  if (status != http::status::no_content) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.content_length(res.body().size());
  }
  if (!allow.empty()) res.set(http::field::allow, allow);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keepAlive);
  return res;
}

std::string acknowledgementBody(std::uint64_t accepted) {
  return "{\"acceptedBytes\":" + std::to_string(accepted) + "}";
}

textResponse acknowledgement(std::uint64_t accepted, bool keepAlive) {
  textResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = acknowledgementBody(accepted);
  res.content_length(res.body().size());
  res.keep_alive(keepAlive);
  return res;
}

http::response<http::empty_body> downloadHeader(std::uint64_t bytes, bool keepAlive) {
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::cache_control, "no-store");
  // Announces bytes that the empty body does not hold: the caller must write exactly this many
  // after the header, or none for a HEAD.
  res.content_length(bytes);
  res.keep_alive(keepAlive);
  return res;
}

}  // namespace kst::server
