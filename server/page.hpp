// The browser page the service serves beside its exchanges: its files are
// built into the program (page_files.cpp is generated from web/), and which
// answer a request gets is decided here without any I/O.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "responses.hpp"

namespace kst::server {

struct pageFile {
  std::string_view name;  // "" for the page itself, else "app.mjs" and the like
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// Every file of the page, from the generated table.
std::span<const pageFile> pageFiles();

// The answer to a request for the page or one of its files under `basePath`
// ("" or "/prefix"), or nullopt when the target names none of them. `target`
// is in origin form. The page's own address is basePath + "/"; the bare
// prefix is sent there. GET and HEAD only.
std::optional<textResponse> pageAnswer(std::string_view method, std::string_view target,
                                       std::string_view basePath, bool keepAlive);

}  // namespace kst::server
