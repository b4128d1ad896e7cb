// An "mcp.json" file: loaded from disk, turned into the client's server map and the registry
// mapping, and masked for the logs.
#include "mcp/mcp_config.hpp"

#include <fstream>

#include "core/error.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const std::string path = fuzz::prepare_process() + "/mcp.json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Json content;
  try {
    content = parse_raw_config_file(path);
  } catch (const Error&) {
    return 0;
  }
  (void)process_config(content);
  (void)build_registry_mapping(content);
  (void)with_secrets_masked(content).dump();
  return 0;
}
