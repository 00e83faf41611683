#include "speedtest/zeros.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kst {

namespace {

constexpr std::size_t mappedBytes = std::size_t{1} << 20;
// The memory file is one hole and costs nothing however long: as long as the
// largest upload, so that one sendfile call takes whatever room the socket has.
constexpr std::size_t fileBytes = std::size_t{8} << 20;
// Zero-initialised static storage, never written: used if the mapping below
// cannot be made.
constexpr std::size_t fallbackBytes = 65536;
const std::array<std::byte, fallbackBytes> fallback{};

// A read-only anonymous mapping reads as zeros, all of it from the one
// zero page of the kernel: a large region that costs neither memory nor cache.
class zeroMapping {
 public:
  zeroMapping() noexcept : at_(::mmap(nullptr, mappedBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  zeroMapping(const zeroMapping&) = delete;
  zeroMapping& operator=(const zeroMapping&) = delete;
  ~zeroMapping() {
    if (at_ != MAP_FAILED) ::munmap(at_, mappedBytes);
  }

  std::span<const std::byte> bytes() const noexcept {
    if (at_ == MAP_FAILED) return {fallback.data(), fallback.size()};
    return {static_cast<const std::byte*>(at_), mappedBytes};
  }

 private:
  void* at_;
};

// A memory file that is one hole: it reads as zeros, and sendfile passes
// the kernel's zero page on rather than copying anything. Sealed, so that
// nothing can ever write into it.
class zeroMemfd {
 public:
  zeroMemfd() noexcept : fd_(::memfd_create("kst-zeros", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
    if (fd_ < 0) return;
    if (::ftruncate(fd_, static_cast<off_t>(fileBytes)) != 0 ||
        ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(std::exchange(fd_, -1));
    }
  }
  zeroMemfd(const zeroMemfd&) = delete;
  zeroMemfd& operator=(const zeroMemfd&) = delete;
  ~zeroMemfd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

requestBody::sameBytesFile zeroFile() noexcept {
  static const zeroMemfd file;
  if (file.fd() < 0) return {};
  return {.fd = file.fd(), .size = fileBytes};
}

requestBody::sameBytesFile zeros::file() const noexcept { return zeroFile(); }

std::span<const std::byte> zeroPage() noexcept {
  static const zeroMapping region;
  return region.bytes();
}

std::span<const std::byte> zeros::take(std::size_t max) noexcept {
  const auto page = zeroPage();
  const auto limit = static_cast<std::int64_t>(std::min(max, page.size()));
  const auto n = std::min(limit, left());
  left_ -= n;
  return page.first(static_cast<std::size_t>(n));
}

std::size_t zeros::skip(std::size_t max) noexcept {
  const auto n = std::min(static_cast<std::int64_t>(std::min<std::size_t>(max, INT64_MAX)), left());
  left_ -= n;
  return static_cast<std::size_t>(n);
}

}  // namespace kst
