/*
 * Turns a parsed request head into a plan of what to answer, in two steps: headOf takes the
 * deciding facts from the parser, and planRequest runs them through checks, of which the first to
 * fail settles the answer. The checks go from parse errors through a full service and bad framing
 * to the route and its limits. Keep-alive can only be lost on the way, since a body left unread or
 * framing in doubt makes the start of the next request uncertain. A plan left at its defaults
 * drops the connection.
 */
#include "request_plan.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "routes.hpp"

namespace kst::server {

namespace http = boost::beast::http;

namespace {

// A request the parser refused for its form, not for a broken connection.
bool malformed(const boost::system::error_code& ec) {
  // Beast's HTTP errors share one category, so bad_target merely stands for them all. The two
  // exceptions belong to it too, but mean that the peer stopped sending.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Goes by the outcome, not the path: a /down with a size over the limit has the kind badRequest
// and so counts as other.
routeLabel labelOf(routeKind kind) {
  switch (kind) {
    case routeKind::latency:
      return routeLabel::latency;
    case routeKind::download:
      return routeLabel::download;
    case routeKind::upload:
      return routeLabel::upload;
    default:
      return routeLabel::other;
  }
}

requestPlan answer(requestPlan plan, http::status status, bool keepAlive) {
  plan.answer = answerKind::status;
  plan.status = status;
  plan.keepAlive = keepAlive;
  return plan;
}

}  // namespace

template <class Allocator>
requestHead headOf(const http::request_parser<http::empty_body, Allocator>& parser,
                   boost::system::error_code parsed) {
  requestHead head;
  head.parsed = parsed;
  const auto& req = parser.get();
  // Known even when the rest of the header is malformed: a HEAD's answer
  // never carries a body.
  head.method = req.method_string();
  if (parsed) return head;
  head.target = req.target();
  head.version = req.version();
  head.keepAlive = req.keep_alive();
  head.chunked = parser.chunked();
  if (const auto length = parser.content_length()) head.contentLength = *length;
  head.expectContinue = boost::beast::iequals(req[http::field::expect], "100-continue");
  head.framing = judgeRequest(req);
  return head;
}

// The template's body is in this file alone, so a parser with another allocator needs its own
// instantiation here.
template requestHead headOf(const http::request_parser<http::empty_body>&,
                            boost::system::error_code);
template requestHead headOf(
    const http::request_parser<http::empty_body, arenaAllocator<char>>&, boost::system::error_code);

requestPlan planRequest(const requestHead& head, bool refused, const planLimits& limits) {
  requestPlan plan;
  if (head.parsed == http::error::header_limit || malformed(head.parsed)) {
    plan.malformed = head.parsed.message();
    plan.head = head.method == "HEAD";
    const bool tooLarge = head.parsed == http::error::header_limit;
    return answer(std::move(plan),
                  tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request,
                  false);
  }
  if (head.parsed) return plan;

  plan.head = head.method == "HEAD";
  // Comes before framing and route, so a full service answers 503 even to a request it would
  // otherwise reject, and the route stays other.
  if (refused) {
    plan.retryAfter = limits.retryAfter;
    return answer(std::move(plan), http::status::service_unavailable, false);
  }
  if (head.framing == requestVerdict::reject) {
    plan.malformed = "Host or message framing not acceptable";
    return answer(std::move(plan), http::status::bad_request, false);
  }
  bool keepAlive = head.keepAlive && head.framing == requestVerdict::serve;
  const route r = routeFor(head.method, originForm(head.target), limits.basePath, limits.maxDownload);
  plan.route = labelOf(r.kind);

  if (r.kind == routeKind::upload) {
    // Without a length we could only read to the end of the connection.
    if (head.chunked || !head.contentLength) {
      return answer(std::move(plan), http::status::length_required, false);
    }
    // A length equal to the limit passes. These early refusals leave the body unread on the
    // connection, hence no keep-alive.
    if (*head.contentLength > limits.maxUpload) {
      return answer(std::move(plan), http::status::payload_too_large, false);
    }
    plan.answer = answerKind::upload;
    plan.status = http::status::ok;
    plan.keepAlive = keepAlive;
    plan.bodyBytes = *head.contentLength;
    // HTTP/1.0 has no interim answers: its client would read ours as the
    // final one.
    plan.sendContinue = head.version >= 11 && head.expectContinue;
    return plan;
  }

  // A body we do not read would be taken for the next request: answer, then close.
  if (head.chunked || head.contentLength.value_or(0) > 0) keepAlive = false;
  plan.keepAlive = keepAlive;
  switch (r.kind) {
    case routeKind::latency:
      plan.answer = answerKind::noContent;
      plan.status = http::status::no_content;
      return plan;
    case routeKind::download:
      plan.answer = answerKind::download;
      plan.status = http::status::ok;
      // Set for a HEAD as well, so the size is known although plan.head keeps the body back.
      plan.bodyBytes = r.bytes;
      return plan;
    case routeKind::badRequest:
      return answer(std::move(plan), http::status::bad_request, keepAlive);
    case routeKind::wrongMethod:
      plan.allow = r.allow;
      return answer(std::move(plan), http::status::method_not_allowed, keepAlive);
    case routeKind::notFound:
    case routeKind::upload:
      break;
  }
  return answer(std::move(plan), http::status::not_found, keepAlive);
}

}  // namespace kst::server
