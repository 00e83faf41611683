/*
 * Keeps the first error and the closing flag under one mutex, which close() holds while the
 * counter runs.
 */
#include "speedtest/upload_close.hpp"

namespace kst {

bool uploadClose::fail(const error& err) {
  std::lock_guard lock(mu_);
  if (!closed_ && !err_) err_ = err;
  return closed_;
}

windowCount uploadClose::close(const counter& count) {
  std::lock_guard lock(mu_);
  closed_ = true;
  const auto [bytes, ok] = count();
  return {bytes, ok, err_};
}

}  // namespace kst
