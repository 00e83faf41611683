// Every error a run itself ends with. Errors of the exchanges and of the
// workers' loops reach the caller unchanged, beside these.
#pragma once

#include "runtime/error.hpp"

namespace kst {

// A worker's warm-up ran out of time. It ends the run only when the worker had
// dialled; a worker that never got a connection is left out instead.
inline const error errConnectTimeout{"speed test connection timed out"};

// No upload could be begun or counted inside the window.
inline const error errTooSlow{"the connection is too slow to finish an upload in the test window"};

// The ready workers had not all ended by window + drain + 1 s.
inline const error errTimedOut{"speed test timed out"};

// Uploads counted from the service's acknowledgements credited nothing,
// though the service acknowledged bytes.
inline const error errNeverConfirmed{"the speed test service never confirmed an upload"};

// The run's own plumbing broke: a queue closed under the coordinator, or the
// coordinator threw. Neither happens in a correct program.
inline const error errWorkersEnded{"speed test workers ended unexpectedly"};
inline const error errEventsEnded{"speed test events ended unexpectedly"};
inline const error errCoordinatorFailed{"internal error in the speed test coordinator"};

}  // namespace kst
