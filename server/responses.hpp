// The responses the service sends, built ready to write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kst::server {

namespace http = boost::beast::http;

using textResponse = http::response<http::string_body>;

// A status without content of its own: 204 bare, anything else with its
// reason phrase as a short text/plain body. `allow` fills the Allow header of
// a 405.
textResponse statusResponse(http::status status, bool keepAlive, std::string_view allow = {});

// 200 with the JSON acknowledgement of an upload of `accepted` bytes.
textResponse acknowledgement(std::uint64_t accepted, bool keepAlive);
std::string acknowledgementBody(std::uint64_t accepted);

// The header of a download of `bytes` bytes; the body is written separately.
http::response<http::empty_body> downloadHeader(std::uint64_t bytes, bool keepAlive);

}  // namespace kst::server
