/*
 * Closes a held descriptor once; afterwards -1 makes repeats harmless.
 */
#include "support/owned_fd.hpp"

#include <unistd.h>

namespace kst::testing {

void ownedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kst::testing
