// Chunked framing, decoded as its bytes arrive without holding any of them:
// the size line (with its extensions), the CRLF after each chunk's data and
// the trailer section are checked byte by byte and counted against bounds,
// so a peer that never ends a line costs a bounded number of reads, never
// memory. Chunk data is not copied here; the reader hands it over itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kst {

class chunkDecoder {
 public:
  // The longest size line, extensions and CRLF included, and the longest
  // trailer section, final CRLF included.
  static constexpr std::size_t lineLimit = 4096;
  static constexpr std::size_t trailerLimit = 8192;

  enum class status {
    framing,         // more framing bytes are needed
    data,            // dataLeft() bytes of chunk data come next
    done,            // the body ended with its trailer section
    bad,             // the framing is malformed
    lineTooLong,     // a size line ran past lineLimit
    trailerTooLong,  // the trailer section ran past trailerLimit
  };

  // Consumes framing bytes from the front of `in`, stopping at chunk data,
  // the end, or a fault; `used` says how many bytes were framing.
  struct step {
    std::size_t used = 0;
    status now = status::framing;
  };
  step frame(std::string_view in) noexcept;

  // Chunk data handed over: n <= dataLeft().
  void took(std::uint64_t n) noexcept;
  std::uint64_t dataLeft() const noexcept { return state_ == state::data ? left_ : 0; }

 private:
  enum class state {
    sizeFirst, sizeDigits, extension, sizeLf, data, dataCr, dataLf,
    trailerStart, trailerLine, trailerLf, finalLf, done, failed,
  };
  status fail(status why) noexcept;
  status consume(char c) noexcept;

  state state_ = state::sizeFirst;
  std::uint64_t left_ = 0;  // the size being read, then the data still to come
  std::size_t line_ = 0;    // bytes of the current size line
  std::size_t trailer_ = 0; // bytes of the trailer section
  status failure_ = status::bad;
};

}  // namespace kst
