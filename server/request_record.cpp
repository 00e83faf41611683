/*
 * Gathers what is learned of one request and hands it on when the request ends. One record can
 * serve request after request: begin() clears the last one, arrived() starts the clock, and
 * routed() must precede both answering(), which counts by route, and servingPage(), whose label it
 * would overwrite.
 */
#include "request_record.hpp"

namespace kst::server {

void requestRecord::begin() {
  status_ = 0;
  route_ = routeLabel::other;
  exchange_ = exchangeLabel::other;
  in_ = out_ = 0;
  method_.clear();
  target_.clear();
  forwardedFor_.clear();
}

void requestRecord::arrived() {
  if (metrics_ || log_) started_ = std::chrono::steady_clock::now();
  if (log_) startedWall_ = std::chrono::system_clock::now();
}

void requestRecord::routed(routeLabel route) {
  // By routeLabel: the exchanges keep their names, the rest is other.
  constexpr exchangeLabel byRoute[] = {exchangeLabel::latency, exchangeLabel::download,
                                       exchangeLabel::upload, exchangeLabel::other};
  route_ = route;
  // The label's number is the index, so the table must follow routeLabel's order and grow with it.
  exchange_ = byRoute[static_cast<std::size_t>(route)];
}

void requestRecord::named(std::string_view method, std::string_view target) {
  if (!log_) return;
  method_.assign(method);
  target_.assign(target);
}

void requestRecord::ended() const {
  if (status_ == 0 || (!metrics_ && !log_)) return;
  const auto took = std::chrono::steady_clock::now() - started_;
  if (metrics_) metrics_->local().took(exchange_, took);
  if (!log_) return;
  log_->access({startedWall_, forwardedFor_.empty() ? peer_ : std::string_view(forwardedFor_), method_.empty() ? "-" : method_,
                target_.empty() ? "-" : target_, status_, in_, out_, took});
}

}  // namespace kst::server
