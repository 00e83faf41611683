/*
 * Turns each failure of the HTTP client into an error whose text starts with the step that failed.
 * Fixed failures are constants shared by all callers, while failures with a detail are built on
 * each call, either by joining strings or by handing a system error code to ioError. Nothing here
 * keeps state or redacts, so a proxy URL must arrive with its password already hidden.
 */
#include "http/client_errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "runtime/asio_error.hpp"

namespace kst {

const error errNoTlsContext{"no TLS context for https"};
const error errUrlNoHost{"URL has no host"};
const error errNoResponse{"no response to read"};
const error errResponseFailed{"the response already failed"};
const error errBodyCutShort{"read response body: connection closed before the end of the body"};
const error errTunnelExtraData{"proxy CONNECT: unexpected data after the proxy's answer"};
// The number in the text comes from connectAnswerLimit, so it follows a change of the bound; the
// limits in the texts below are written out and must be edited by hand.
const error errTunnelAnswerTooLong{"proxy CONNECT: answer longer than " + std::to_string(connectAnswerLimit) + " bytes"};
const error errHeadTooLong{"read response header: header limit exceeded"};
const error errTooManyInterim{"read response header: more than 16 interim (1xx) responses"};
const error errChunkLineTooLong{"read response body: chunk size line longer than 4096 bytes"};
const error errTrailerTooLong{"read response body: trailer section longer than 8192 bytes"};
const error errBodyTooLong{"read response body: longer than its limit with its framing"};

namespace {

// Adds the quotes without escaping anything; an empty value still shows, as "".
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

error bodyTooLong(std::uint64_t limit) {
  // Passing errBodyTooLong as the kind ties this text, which varies with the limit, to the one
  // constant callers can test for.
  return error::ofKind(errBodyTooLong, "read response body: longer than " + std::to_string(limit) + " bytes with its framing");
}

error errUnsupportedScheme(std::string_view scheme) { return error("unsupported URL scheme " + quoted(scheme)); }

error errInvalidPort(std::string_view port) { return error("invalid port " + quoted(port)); }

error errUnsupportedProxyScheme(std::string_view scheme, std::string_view redactedProxy) {
  return error("unsupported proxy scheme " + quoted(scheme) + " in " + std::string(redactedProxy));
}

error errProxyNoHost(std::string_view redactedProxy) { return error("proxy URL has no host: " + std::string(redactedProxy)); }

error errInvalidProxyPort(std::string_view redactedProxy) {
  return error("invalid proxy port in " + std::string(redactedProxy));
}

// connection::dial has already put the address into `what`: host "::1" and port "443" arrive as
// "dial [::1]:443".
error errDial(std::string_view what, const boost::system::error_code& ec) { return ioError(what, ec); }

error errTunnelIo(const boost::system::error_code& ec) { return ioError("proxy CONNECT", ec); }

error errProxyRefused(std::string_view statusText) { return error("proxy refused CONNECT: " + std::string(statusText)); }

error errTlsHostCheck(std::string_view host, std::string_view step) {
  return error(std::string(step) + ": cannot check the certificate against host " + quoted(host));
}

error errTlsVerify(std::string_view reason, std::string_view step) {
  return error(std::string(step) + ": certificate verify failed: " + std::string(reason));
}

error errTlsHandshake(const boost::system::error_code& ec, std::string_view step) { return ioError(step, ec); }

error errWriteRequest(const boost::system::error_code& ec) { return ioError("write request", ec); }

error errReadHeader(const boost::system::error_code& ec) { return ioError("read response header", ec); }

error errReadBody(const boost::system::error_code& ec) { return ioError("read response body", ec); }

error errReadFramedBody(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  // A close shows up in three ways: a plain end of stream, a TLS stream ended without
  // close_notify, or Beast's parser finding the message incomplete. Other codes, such as a
  // connection reset, keep their own reason through errReadBody. A body that is delimited by the
  // close itself does not belong here, since eof is its normal end.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == boost::beast::http::error::partial_message) {
    return errBodyCutShort;
  }
  return errReadBody(ec);
}

}  // namespace kst
