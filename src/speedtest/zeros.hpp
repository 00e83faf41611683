// The upload body: a count of zero bytes still to deliver, served from one
// shared region of zeros, so no buffer of an upload's size ever exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/request_body.hpp"

namespace kst {

// Zeros shared by every upload of the process: 1 MiB (64 KiB if the region
// could not be mapped).
std::span<const std::byte> zeroPage() noexcept;

// A memory file of zeros shared by every upload of the process, 8 MiB (made
// on first use; fd -1 if it could not be).
requestBody::sameBytesFile zeroFile() noexcept;

class zeros final : public requestBody {
 public:
  explicit zeros(std::int64_t count) noexcept : count_(count), left_(count) {}

  std::int64_t left() const noexcept override { return left_ > 0 ? left_ : 0; }

  // A slice of zeroPage(), at most `max` bytes and at most its size.
  std::span<const std::byte> take(std::size_t max) noexcept override;

  // Counts off up to `max` bytes, beyond the size of one slice.
  std::size_t skip(std::size_t max) noexcept override;

  // zeroFile(), when it could be made.
  sameBytesFile file() const noexcept override;

  // Zeros are the same every time.
  bool restart() noexcept override {
    left_ = count_;
    return true;
  }

 private:
  std::int64_t count_;
  std::int64_t left_;
};

}  // namespace kst
