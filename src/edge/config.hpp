#pragma once
// Start-up settings of an edge, gathered from the environment (after a ".env" file has been
// merged into it) and adjusted by the command line or by the front end's login credentials.
// A plain record: whoever creates it owns it; the edge copies what it needs at construction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane {

class EdgeSession;

// The service's default REST address, fixed at build time.
inline constexpr std::string_view DEFAULT_API_URL = CORVANE_DEFAULT_API_URL;

// Parsed command-line options that adjust a configuration.
struct CliArgs {
  bool debug = false;
  std::optional<std::string> api_url;
  std::optional<std::string> api_key;
  std::optional<std::string> add_workspace_path;
};

struct Config {
  std::string api_url{DEFAULT_API_URL};
  std::string api_key;
  bool debug = false;
  std::string log_level = "INFO";
  std::optional<std::string> add_workspace_path;

  // Only switches debugging on; empty texts leave the fields as they are.
  void update_from_args(const CliArgs& args);

  // Applies the login credentials ("apiKey", "apiUrl", "debug", "add_workspace_path", in this
  // order); other members are ignored. Throws `Error` when "add_workspace_path" is not text; the
  // members before it have then been applied.
  void apply_overrides(const Json& overrides);

  // True only when both keys are non-empty and equal; the address is not compared.
  bool has_same_credentials(const std::optional<std::string>& other_api_key) const;
  bool has_same_credentials(const Config* other) const;
  bool has_same_credentials(const EdgeSession* other) const;

  // Printable form; the key is never shown whole.
  std::string to_string() const;
};

// A new configuration from the environment, read afresh on every call (the ".env" file is
// merged once per process before the first read).
Config default_config();

// "CORVANE_{name}" when set and not empty, else "CORVX_{name}" when set, else "".
std::string get_env_var(std::string_view name);

// What a user typed made into a full HTTP(S) address ("localhost..." gets "http://", anything
// without "http://" or "https://" gets "https://"). Case-sensitive; nothing is trimmed.
std::string normalize_api_url(std::string_view api_url);

// The address of the service's edge WebSocket endpoint, always ending in "/ws/v1/edge".
std::string get_ws_url(std::string_view api_url = DEFAULT_API_URL);

// --- ".env" files ---

// The KEY=VALUE pairs of a ".env" text in file order. Blank lines and "#" comments are skipped,
// an "export " prefix is allowed, values may be single-quoted (literal), double-quoted (with
// \n \r \t \" \\ escapes; may span lines) or bare (trimmed, ending at " #"). A malformed line is
// skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Sets each variable of the file that is not already set; returns how many were set.
int merge_dotenv_file(const std::filesystem::path& file);

// Merges the ".env" found from the working folder upwards, once per process. Call early, before
// other threads read the environment.
void merge_dotenv_once();

}  // namespace corvane
