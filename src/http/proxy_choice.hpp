// How the client learns which proxy, if any, carries a request: a function of
// the request's URL, decided before any I/O.
#pragma once

#include <functional>
#include <optional>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/error.hpp"

namespace kst {

// What the proxy selection says about one request: a proxy URL, none, or an
// error.
struct proxyChoice {
  std::optional<boost::urls::url> proxy;
  error err;
};

// Chooses the proxy for a request, given the request's URL.
using proxyFunc = std::function<proxyChoice(const boost::urls::url_view& request)>;

}  // namespace kst
