// The bytes of a request head as this client writes them: the request line,
// Host, the caller's headers and the framing of an upload. Nothing else is
// sent: no User-Agent, Accept-Encoding or Connection of the client's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "http/message.hpp"
#include "http/route.hpp"

namespace kst {

// `contentLength` is set for a request with a body. A caller's header replaces
// the client's own header of the same name (Host, Content-Length,
// Proxy-Authorization).
std::string requestHead(std::string_view method, boost::urls::url_view url, std::span<const header> headers,
                        const route& r, std::optional<std::uint64_t> contentLength);

// The CONNECT request that asks the route's proxy for a tunnel to the service.
std::string connectHead(const route& r);

}  // namespace kst
