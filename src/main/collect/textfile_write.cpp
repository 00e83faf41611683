/*
 * Reads the textfile whole and replaces it by way of a temporary file, using plain system calls.
 * Replacement runs in a fixed order: write everything, flush, close, then rename, and a failure at
 * any step after the temporary file is opened removes it and returns the error.
 */
#include "main/collect/textfile_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/asio_error.hpp"

namespace kst {

namespace {

error fileError(const std::string& what, int code) {
  return ioError(what, boost::system::error_code(code, boost::system::system_category()));
}

}  // namespace

// An empty file gives an empty string, not nullopt.
std::optional<std::string> readTextfile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

error replaceTextfile(const std::string& path, const std::string& text) {
  // In the same directory as the target, since rename cannot cross file systems.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("create " + temporary, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may change errno.
      const int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fileError("write " + temporary, code);
    }
    // write may take only part of the text; the loop goes on from there.
    done += static_cast<std::size_t>(n);
  }
  // Whole on the disk before it takes the name: a crash leaves the old file.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  // Closed even when the flush failed, so the descriptor does not leak; the flush's error is then
  // the one reported.
  const int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(temporary.c_str());
    return fileError("write " + temporary, synced != 0 ? synced : closed);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return fileError("rename " + temporary + " to " + path, code);
  }
  return {};
}

}  // namespace kst
