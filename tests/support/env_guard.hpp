// Environment variables set or unset for a test's scope: whatever they were
// before comes back when the guard ends, however the test leaves.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kst::testing {

class envGuard {
 public:
  // Each name gets its value; none unsets it.
  envGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars = {});
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;
  ~envGuard();

  // Sets (or, with none, unsets) one more variable; the first value seen for
  // a name is the one restored.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kst::testing
