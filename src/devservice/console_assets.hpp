#pragma once
// The console page's files (HTML, CSS, JavaScript), embedded in the program when it is built
// (cmake/EmbedFiles.cmake), so the service needs nothing beside its binary.

#include <string_view>

namespace corvane::service {

struct EmbeddedFile {
  std::string_view name;  // relative to src/devservice/console/, e.g. "index.html"
  std::string_view content_type;
  std::string_view data;
};

// The file named `name`, or null.
const EmbeddedFile* find_console_file(std::string_view name);

}  // namespace corvane::service
