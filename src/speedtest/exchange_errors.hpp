// Every error an exchange with the service and a worker's warm-up and
// measurement loops make themselves. Beside these they pass on, unchanged,
// the HTTP client's errors and the scope's (errCanceled, errDeadlineExceeded).
#pragma once

#include <string>
#include <string_view>

#include "speedtest/speedtest_errors.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"

namespace kst {

// Shared with the run, declared in speedtest/speedtest_errors.hpp: errWindowClosed (a
// measured download read after the window's closing) and errConnectTimeout
// (the warm-up ran out of time).

// A download body of another length than asked for.
inline const error errIncompleteDownload{"incomplete test download"};
// An upload acknowledgement over 4,096 bytes or not of the expected form.
inline const error errInvalidAcknowledgement{"invalid upload acknowledgement"};
// An acknowledgement naming another size than the upload's.
inline const error errIncompleteAcknowledgement{"server did not acknowledge the complete upload"};
// The base URL and an exchange's path together do not parse.
inline const error errInvalidRequestUrl{"invalid speed test request URL"};

// These two carry a detail of the failure in their text, so each failure makes
// its own error of the kind declared here (err.is(kind) holds).

// A status other than the exchange's expected one: "unexpected speed test
// response: " and the status line's code and reason.
inline const error errUnexpectedResponse{"unexpected speed test response"};
inline error unexpectedResponse(std::string_view statusText) {
  return error::ofKind(errUnexpectedResponse, "unexpected speed test response: " + std::string(statusText));
}

// A measured download whose first byte did not come within the drain
// allowance after the measurement deadline.
inline const error errFirstByteTooLate{"the speed test service took too long to send the first byte"};
error firstByteTooLate(duration drain);

}  // namespace kst
