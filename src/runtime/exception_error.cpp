/*
 * Rethrows a captured exception to recover its text for an error of one fixed kind.
 */
#include "runtime/exception_error.hpp"

#include <string>

namespace kst {

const error errUnexpected{"unexpected failure"};

error errorOf(std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    // A null pointer must not be rethrown; it keeps the default text.
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return error::ofKind(errUnexpected, errUnexpected.message() + ": " + what);
}

}  // namespace kst
