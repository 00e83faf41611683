#include "tls_pacer.hpp"

#include <algorithm>

#include "tcpinfo_linux/tcpinfo.hpp"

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

void tlsPacer::bodyStarts(int fd, clock::time_point now) {
  sampled_ = now;
  acked_ = bytesAcked(fd).first;
}

std::size_t tlsPacer::nextRecord(int fd, clock::time_point now) {
  if (now - sampled_ >= period) {
    const std::uint64_t acked = bytesAcked(fd).first;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - sampled_).count();
    const std::uint64_t moved = acked >= acked_ ? acked - acked_ : 0;
    // Nothing acknowledged in a whole period is as slow as it gets, not unknown.
    record_ = tlsRecordSize(std::max<std::uint64_t>(1, moved * 1'000'000 / static_cast<std::uint64_t>(us)));
    sampled_ = now;
    acked_ = acked;
  }
  return record_ == 0 ? largest : record_;
}

}  // namespace kst::server
