// The upload window latch: orders every measurement error of an upload before
// or after the closing of the upload window, and takes the upload count at the
// closing in the same locked step.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/error.hpp"

namespace kst {

// The upload count taken at the closing of the upload window.
struct windowCount {
  std::int64_t bytes = 0;
  bool ok = false;  // the counter could take a reading
  error err;        // the first error reported while the latch was open
};

class uploadClose {
 public:
  // Bytes counted and whether a reading was possible.
  using counter = std::function<std::pair<std::int64_t, bool>()>;

  uploadClose() = default;
  uploadClose(const uploadClose&) = delete;
  uploadClose& operator=(const uploadClose&) = delete;

  // Reports a measurement error; answers whether the latch had already closed
  // (the error is late). Only the first error reported while open is kept.
  bool fail(const error& err);

  // Closes the latch and runs `count` in the same locked step, so every fail
  // falls wholly before or wholly after the count. `count` must not call back
  // into the latch.
  windowCount close(const counter& count);

 private:
  std::mutex mu_;
  bool closed_ = false;
  error err_;
};

}  // namespace kst
