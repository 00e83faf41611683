#include "tls_record_size.hpp"

namespace kst::server {

namespace {

constexpr std::size_t largest = 16384;  // the protocol's largest record
constexpr std::size_t smallest = 2048;
// Over a reading of T seconds at r bytes a second, records of s bytes lose
// 22/s to framing and (s/2)/(rT) to the half record cut off. Halving s adds
// 22/s of framing and saves s/(4rT) of cut: it pays while r < s*s/(88T),
// which for T = 5 s is s*s/440.
constexpr std::uint64_t halveBelow = 440;

}  // namespace

std::size_t tlsRecordSize(std::uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return largest;
  std::size_t size = largest;
  while (size > smallest && bytesPerSecond < std::uint64_t{size} * size / halveBelow) size /= 2;
  return size;
}

}  // namespace kst::server
