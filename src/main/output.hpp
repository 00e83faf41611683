// Writing the program's lines to standard output and standard error.
#pragma once

#include <string_view>

namespace kst {

// Hands `line` (newline included) to `fd` whole and unbuffered, so a reader
// never sees part of a line from one call mixed with another. Write errors are
// ignored, except a broken pipe: `fd` is one of the process's output streams,
// and a reader that went away ends the process by SIGPIPE's default action,
// even when SIGPIPE was inherited as ignored or blocked.
void writeLine(int fd, std::string_view line);

}  // namespace kst
