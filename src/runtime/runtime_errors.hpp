// The errors the runtime itself makes, beside the scope's (error.hpp).
#pragma once

#include "runtime/error.hpp"

namespace kst {

// "cannot start the network threads: <reason>": a runtime whose threads or
// event loops could not all be started (too few descriptors or threads
// allowed).
extern const error errNoThreads;

// "unexpected failure: <what>": an exception caught where nobody above
// could take it (a task's end, a thread's entry point), as an error; the
// text is the exception's own.
extern const error errUnexpected;

}  // namespace kst
