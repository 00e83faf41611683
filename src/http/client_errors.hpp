// Every error the HTTP client returns, in one place. The client hands each
// one back wrapped in the name of its request: "GET http://host/path: ..."
// (with any password shown as "***").
//
// The errors without a variable part are values: ask `err.is(errX)`. The others
// carry a detail (a host, a status, the system's reason) and are built by the
// functions below, whose texts are given beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "runtime/error.hpp"

namespace kst {

// "no TLS context for https": an https request, or a request through an
// https proxy, to a client built without one.
extern const error errNoTlsContext;
// "URL has no host" (Boost.URL accepts "https:///x").
extern const error errUrlNoHost;
// "no response to read": read() with no exchange in progress.
extern const error errNoResponse;
// "the response already failed": read() again after a read error.
extern const error errResponseFailed;
// "read response body: connection closed before the end of the body": the
// peer closed inside a body framed by Content-Length or chunks.
extern const error errBodyCutShort;
// "proxy CONNECT: unexpected data after the proxy's answer".
extern const error errTunnelExtraData;
// What a proxy's answer to CONNECT may make the client read: its head and any
// interim (1xx) answers before it, together.
inline constexpr std::size_t connectAnswerLimit = 8192;
// "proxy CONNECT: answer longer than 8192 bytes": an endless header or line,
// or endless interim answers.
extern const error errTunnelAnswerTooLong;

// The bounds on what a response may make the client hold or read.
// "read response header: header limit exceeded": the status line and header
// fields together ran past 8 KiB.
extern const error errHeadTooLong;
// "read response header: more than 16 interim (1xx) responses": a response
// came after more interim answers than responseReader::interimLimit.
extern const error errTooManyInterim;
// "read response body: chunk size line longer than 4096 bytes": a chunk's
// size, its extensions and CRLF.
extern const error errChunkLineTooLong;
// "read response body: trailer section longer than 8192 bytes".
extern const error errTrailerTooLong;
// "read response body: longer than its limit with its framing": a body bound
// by the caller (an upload's acknowledgement) ran past it; the text names the
// limit: "read response body: longer than 8192 bytes with its framing".
extern const error errBodyTooLong;
error bodyTooLong(std::uint64_t limit);

// The route: `unsupported URL scheme "ftp"`, `invalid port "0"`,
// `unsupported proxy scheme "socks5" in <proxy URL>`, "proxy URL has no host:
// <proxy URL>", "invalid proxy port in <proxy URL>". Proxy URLs come redacted.
error errUnsupportedScheme(std::string_view scheme);
error errInvalidPort(std::string_view port);
error errUnsupportedProxyScheme(std::string_view scheme, std::string_view redactedProxy);
error errProxyNoHost(std::string_view redactedProxy);
error errInvalidProxyPort(std::string_view redactedProxy);

// The connection's layers.
// "dial host:port: <reason>" or "dial proxy host:port: <reason>"; `what`
// holds everything before the reason.
error errDial(std::string_view what, const boost::system::error_code& ec);
// "proxy CONNECT: <reason>": writing the CONNECT or reading its answer failed.
error errTunnelIo(const boost::system::error_code& ec);
// "proxy refused CONNECT: 407 Proxy Authentication Required".
error errProxyRefused(std::string_view statusText);
// `tls: cannot check the certificate against host "<host>"`.
// With an https proxy, `step` names it: `tls with proxy host:port: ...`.
error errTlsHostCheck(std::string_view host, std::string_view step = "tls");
// "tls handshake: certificate verify failed: <OpenSSL's verification result>".
// With an https proxy, `step` names it: "tls handshake with proxy host:port: ...".
error errTlsVerify(std::string_view reason, std::string_view step = "tls handshake");
// "tls handshake: <reason>", any other handshake failure.
error errTlsHandshake(const boost::system::error_code& ec, std::string_view step = "tls handshake");

// The exchange.
// "write request: <reason>".
error errWriteRequest(const boost::system::error_code& ec);
// "read response header: <reason>".
error errReadHeader(const boost::system::error_code& ec);
// "read response body: <reason>".
error errReadBody(const boost::system::error_code& ec);
// The same for a body framed by Content-Length or chunks, where a close by the
// peer (over TLS, also one without close_notify) is errBodyCutShort.
error errReadFramedBody(const boost::system::error_code& ec);

}  // namespace kst
