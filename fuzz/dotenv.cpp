// A ".env" file's text through the parser.
#include <cstdlib>

#include "edge/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = corvane::parse_dotenv(corvane::fuzz::as_text(data, size));
  // Every key is a name the environment can take.
  for (const auto& [key, value] : entries)
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
      std::abort();
  return 0;
}
