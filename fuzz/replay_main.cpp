// Runs fuzz targets over stored inputs without libFuzzer: `fuzz_replay <target> <file or
// folder>...` feeds every file, one at a time. A fault aborts (the sanitizers report it); a
// folder that does not exist is skipped, so a target without failed inputs yet passes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define CORVANE_FUZZ_TARGET(name) \
  extern "C" int corvane_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef CORVANE_FUZZ_TARGET

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

struct Entry {
  std::string_view name;
  Target run;
};

#define CORVANE_FUZZ_TARGET(name) Entry{#name, corvane_fuzz_##name},
constexpr Entry kTargets[] = {
#include "fuzz_targets.inc"
};
#undef CORVANE_FUZZ_TARGET

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& place) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(place, ec)) return {place};
  if (!fs::is_directory(place, ec)) return files;
  for (const auto& entry : fs::directory_iterator(place))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\n");
    return 2;
  }
  const std::string_view wanted = argv[1];
  const auto* target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                    [&](const Entry& e) { return e.name == wanted; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "no fuzz target '%s'\n", argv[1]);
    return 2;
  }
  int count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s: %s\n", argv[1], file.filename().c_str());
      target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  std::printf("%s: %d inputs replayed\n", argv[1], count);
  return 0;
}
