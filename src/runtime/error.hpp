// Errors as values: a short message, an optional wrapped cause, and identity.
//
// Two errors are the same error when they are the same value, never because
// their texts match: `err.is(errCanceled)` asks whether err is, or wraps,
// that very value.
#pragma once

#include <memory>
#include <string>

namespace kst {

class error {
 public:
  // No error.
  error() noexcept = default;

  // A new error with its own identity.
  explicit error(std::string message);

  // A new error that wraps `cause`; its message reads "message: cause".
  error(std::string message, error cause);

  // A new error of the kind `kind` (is(kind) holds) whose message is `text`
  // alone: for failures whose text carries a detail of their own, such as a
  // status line, yet are told apart by identity like every other.
  static error ofKind(const error& kind, std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full text, causes included. Empty for no error.
  std::string message() const;

  // The wrapped error, or no error.
  error cause() const;

  // Whether this error is `target` or wraps it, at any depth.
  bool is(const error& target) const noexcept;

  friend bool operator==(const error& a, const error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct node;
  std::shared_ptr<const node> node_;
};

// The scope errors: what a cancelled scope, and one whose deadline passed,
// report (see scope.hpp).
extern const error errCanceled;
extern const error errDeadlineExceeded;

}  // namespace kst
