// An ignore file and the paths matched against it: input is the file's text, a NUL byte, then
// one path a line. The one-pass matcher (an RE2::Set) must decide as the patterns do one by one.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "workspace/file_filter.hpp"

namespace {

// A path the walk could hand over: relative, no empty, "." or ".." parts. Others are made
// relative by the caller first, so the two ways of matching need not agree on them.
bool is_walk_path(std::string_view path) {
  while (true) {
    auto [part, rest] = corvane::fuzz::split_once(path, '/');
    if (part.empty() || part == "." || part == "..") return false;
    if (part.size() == path.size()) return true;
    path = rest;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const bool quiet = (fuzz::prepare_process(), true);
  (void)quiet;
  auto [text, paths] = fuzz::split_once(fuzz::as_text(data, size), '\0');
  const auto patterns = parse_ignore_text(text);
  const std::string folder = "/w";
  const auto file = make_ignore_file(folder, patterns);
  auto check = [&](std::string_view line) {
    const std::string relative(line);
    const std::string path = folder + "/" + relative;
    const bool by_set = file->ignores(relative);
    (void)is_ignored_by_patterns(path, {file});
    if (is_walk_path(relative) && by_set != is_ignored_by_patterns_in_file(path, patterns, folder))
      std::abort();
  };
  for (auto rest = paths; !rest.empty();) {
    auto [line, next] = fuzz::split_once(rest, '\n');
    check(line);
    rest = next;
  }
  return 0;
}
