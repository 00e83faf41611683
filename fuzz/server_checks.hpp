// Properties of the service's request handling and its option parsing, for
// the fuzz targets and the replay test.
#pragma once

#include <string>
#include <string_view>

namespace kst::fuzz {

// Serves `bytes` as one client connection's input over a loopback socket
// pair (the client then closes its sending side): the service ends the
// connection promptly, and what it sends is a run of well-formed HTTP/1.1
// responses, one per request it read, a HEAD's without a body.
std::string checkServerSession(std::string_view bytes);

// The option parser over arguments split at NUL bytes: it ends with options
// or an error, and what it accepts, it accepts again when asked twice.
std::string checkServerOptions(std::string_view data);

}  // namespace kst::fuzz
