/*
 * Picks who makes room from counts alone, keeping no state.
 */
#include "admission.hpp"

namespace kst::server {

admissionChoice chooseAdmission(const admissionView& v) noexcept {
  if (v.fromClient >= v.perClient) {
    return v.clientWaits ? admissionChoice::takeOwn : admissionChoice::refuse;
  }
  if (v.open < v.limit) return admissionChoice::admit;
  // Strict, so 5 against 5 takes nothing; 0, none waiting, never passes.
  if (v.largestWaiting > v.fromClient) return admissionChoice::takeLargest;
  return v.clientWaits ? admissionChoice::takeOwn : admissionChoice::refuse;
}

}  // namespace kst::server
