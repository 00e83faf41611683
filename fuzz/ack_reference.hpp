// A plain recursive reader of the acknowledgement's rule, written from the
// rule and RFC 8259 alone, to compare the real reader against.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst::fuzz {

struct referenceAck {
  bool valid = false;
  std::optional<std::int64_t> acceptedBytes;
};

// Bodies are at most 4,096 bytes: nesting never passes 2,048 levels.
referenceAck readAcknowledgementByRule(std::string_view body);

}  // namespace kst::fuzz
