// An exception caught where nobody above could take it (a task's end, a
// thread's entry point), turned into an error value.
#pragma once

#include <exception>

#include "runtime/error.hpp"
#include "runtime/runtime_errors.hpp"

namespace kst {

// Of errUnexpected's kind: "unexpected failure: WHAT", WHAT being the
// exception's own text (a system error's names the call and the cause:
// "epoll: Too many open files").
error errorOf(std::exception_ptr ep);

}  // namespace kst
