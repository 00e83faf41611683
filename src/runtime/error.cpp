/*
 * An error is a shared pointer to an immutable node, and wrapping links nodes into a chain. Copies
 * share their node, so its address serves as the identity that is() looks for along the causes.
 */
#include "runtime/error.hpp"

namespace kst {

struct error::node {
  std::string text;
  error cause;
  bool textAlone = false;  // the message is `text` without the cause's
};

error::error(std::string message) : node_(std::make_shared<const node>(node{std::move(message), {}})) {}

error::error(std::string message, error cause)
    : node_(std::make_shared<const node>(node{std::move(message), std::move(cause)})) {}

error error::ofKind(const error& kind, std::string text) {
  error e;
  // Storing the kind as cause makes is(kind) hold; the flag keeps its text out of message().
  e.node_ = std::make_shared<const node>(node{std::move(text), kind, true});
  return e;
}

std::string error::message() const {
  if (!node_) return {};
  if (!node_->cause || node_->textAlone) return node_->text;
  // An empty text adds no stray ": " before the cause.
  if (node_->text.empty()) return node_->cause.message();
  return node_->text + ": " + node_->cause.message();
}

error error::cause() const { return node_ ? node_->cause : error{}; }

bool error::is(const error& target) const noexcept {
  // No error matches only no error, not the empty end of a chain.
  if (!target) return !node_;
  for (const node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const error errCanceled{"canceled"};
const error errDeadlineExceeded{"deadline exceeded"};

}  // namespace kst
