// A request body the client streams: its length is announced up front, and
// its bytes are handed over in slices that stay valid until the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kst {

class requestBody {
 public:
  virtual ~requestBody() = default;

  // Bytes still to send; sent as the Content-Length before the first slice.
  virtual std::int64_t left() const noexcept = 0;

  // The next piece to send, at most `max` bytes, taken off left(). Empty once
  // everything was delivered.
  virtual std::span<const std::byte> take(std::size_t max) noexcept = 0;

  // Takes up to `max` bytes off left() without handing them out, for a
  // body that leaves from its file(): how many were taken.
  virtual std::size_t skip(std::size_t max) noexcept { return take(max).size(); }

  // Starts the body again from its first byte, for a request sent again on a
  // new connection; false when this body cannot be produced again.
  virtual bool restart() noexcept { return false; }

  // A file whose first bytes are those of every slice this body hands out
  // (of at most `size` bytes), so that a slice can leave by sendfile(2)
  // rather than from memory. `fd` is -1 for a body without one.
  struct sameBytesFile {
    int fd = -1;
    std::size_t size = 0;
  };
  virtual sameBytesFile file() const noexcept { return {}; }

 protected:
  requestBody() = default;
  requestBody(const requestBody&) = default;
  requestBody& operator=(const requestBody&) = default;
};

}  // namespace kst
