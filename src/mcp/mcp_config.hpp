#pragma once
// The MCP configuration file ("mcp.json"): where it is looked for and created, the shapes of its
// server list, the server map handed to the MCP client, the write-back with its ".bak", and the
// mapping of configured servers to ids of the service's MCP registry.
// Free functions without shared state; safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane {

enum class OsFamily { linux_like, macos, windows };

OsFamily current_os_family();

// Candidate file paths in priority order; the per-user location is always last.
std::vector<std::string> get_mcp_config_paths();
std::vector<std::string> get_mcp_config_paths(OsFamily os);

// The first candidate that exists (a folder of that name counts), else nullopt.
std::optional<std::string> find_mcp_config();

// The path of an existing file, else of a newly created per-user default file; nullopt when none
// could be created.
std::optional<std::string> ensure_mcp_config_exists();

// The exact text of a newly created file.
inline constexpr std::string_view DEFAULT_MCP_CONFIG_TEXT = "{\n  \"mcpServers\": {}\n}";

// The parsed file, unchanged. Throws Error when it cannot be read or is not JSON.
Json parse_raw_config_file(const std::string& path);

// The server map for the MCP client: ids with every "_" replaced by "-", entries unchanged,
// in file order. Reads "mcp"."servers", else "mcpServers", else "servers".
Json process_config(const Json& content);

// Writes `content` to `path` (two-space indentation, UTF-8 as is, no final line break) after
// copying the previous file to "{path}.bak". Failures are logged, never thrown.
void save_config_to_file(const std::string& path, const Json& content);

// server id (as written in the file) -> registry id, in file order. Reads "mcpServers", else
// "mcp"."servers".
Json build_registry_mapping(const Json& content);

// The registry id of one server entry by the table, substring and name rules; `server_id` when
// none applies.
std::string registry_id_for(const std::string& server_id, const Json& entry);

// `value` (a configuration, a server map, an entry, at any depth) as logs may show it: the values
// of every "env" and "headers" object written as "***" (tokens and keys live there) and every
// "url" without its query (some servers take a key there).
Json with_secrets_masked(const Json& value);

struct RegistryMapping {
  std::string_view command;
  std::string_view primary_argument;
  std::string_view registry_id;
};

// Order matters: the substring rule takes the first row that matches.
extern const std::vector<RegistryMapping> registry_mappings;

}  // namespace corvane
