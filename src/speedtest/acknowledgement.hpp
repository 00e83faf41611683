// The service's acknowledgement of an upload, read strictly from its JSON body.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kst {

struct acknowledgement {
  std::optional<std::int64_t> acceptedBytes;  // absent when missing or null
};

// The body must be one JSON object, or null, with only white space after it;
// no member name may repeat within that object; "acceptedBytes" must be null
// or a plain integer (no fraction, no exponent) within int64. Other members
// are ignored whatever they hold, as long as they are JSON. nullopt: the body is invalid.
// The caller bounds the body's size.
std::optional<acknowledgement> parseAcknowledgement(std::string_view body);

}  // namespace kst
