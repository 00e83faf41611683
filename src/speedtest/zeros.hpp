// The upload body: a count of zero bytes still to deliver, served from one
// shared page of zeros, so no buffer of an upload's size ever exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "speedtest/http/request_body.hpp"

namespace kst {

// 64 KiB of zeros shared by every upload of the process.
std::span<const std::byte> zeroPage() noexcept;

class zeros final : public requestBody {
 public:
  explicit zeros(std::int64_t count) noexcept : count_(count), left_(count) {}

  std::int64_t left() const noexcept override { return left_ > 0 ? left_ : 0; }

  // A slice of zeroPage(), at most `max` bytes and at most the page.
  std::span<const std::byte> take(std::size_t max) noexcept override;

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
