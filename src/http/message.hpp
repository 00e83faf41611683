// The pieces of an HTTP message the client and its readers and writers pass
// between them: a header line, the head of a response, one read of a body,
// and a URL fit to appear in a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "runtime/error.hpp"

namespace kst {

struct header {
  std::string_view name;
  std::string_view value;
};

struct responseHead {
  unsigned status = 0;
  std::string statusText;              // "404 Not Found": code, space, reason
  bool reused = false;                 // the request went out on the connection of an earlier exchange
};

// One read of a response body: n > 0 bytes, or the end of the body, or an
// error (bytes read before an error were returned by earlier reads).
struct bodyChunk {
  std::size_t n = 0;
  bool end = false;
  error err{};
  // The n bytes were dropped by a discard() cancelled while it waited: they
  // had arrived before the cancellation (see connection::dropSome), and the
  // next read reports it.
  bool held = false;
};

// The URL's text with any password replaced by "***", for messages.
std::string redacted(boost::urls::url_view u);

}  // namespace kst
