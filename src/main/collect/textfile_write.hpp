// The textfile's reading and its atomic replacement: node_exporter reads the
// directory at any moment, so it must never see a file half written.
#pragma once

#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace kst {

// The file's content, or nothing when it cannot be read (it may not exist).
std::optional<std::string> readTextfile(const std::string& path);

// Writes `text` to a temporary file beside `path` (its name does not end in
// ".prom", so node_exporter passes over it), flushes it to the disk and
// renames it over `path`. On an error `path` is left as it was.
error replaceTextfile(const std::string& path, const std::string& text);

}  // namespace kst
