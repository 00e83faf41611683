// Putting a signal back to its default action, whatever the parent process
// left in place across exec. The parent watch and the program's output both
// rely on it.
#pragma once

namespace kst {

// Sets `signal`'s action to the default and unblocks it for the calling
// thread (threads started afterwards inherit that mask).
void restoreDefaultAction(int signal) noexcept;

}  // namespace kst
