/*
 * Resets the signal's action first, then the calling thread's mask.
 */
#include "parent_linux/default_signal.hpp"

#include <pthread.h>

#include <csignal>

namespace kst {

void restoreDefaultAction(int signal) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Comes last, so a signal already pending meets the default action.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace kst
