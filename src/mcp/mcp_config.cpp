#include "mcp/mcp_config.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "mcp/client/mcp_types.hpp"

namespace corvane {

namespace {

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Writes `text` through a temporary file beside `path` and renames it over `path`, so a failed
// write never leaves a truncated file behind.
void write_file_replacing(const fs::path& path, std::string_view text) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) target = fs::weakly_canonical(path);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error(fmt::format("cannot open {}: {}", tmp.string(), std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      int err = errno;
      out.close();
      fs::remove(tmp, ec);
      throw Error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
    }
  }
  auto status = fs::status(target, ec);
  if (!ec && fs::exists(status)) fs::permissions(tmp, status.permissions(), ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw Error(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
  }
}

}  // namespace

OsFamily current_os_family() {
#if defined(_WIN32)
  return OsFamily::windows;
#elif defined(__APPLE__)
  return OsFamily::macos;
#else
  return OsFamily::linux_like;
#endif
}

std::vector<std::string> get_mcp_config_paths() {
  return get_mcp_config_paths(current_os_family());
}

std::vector<std::string> get_mcp_config_paths(OsFamily os) {
  std::vector<std::string> paths;
  std::string from_env = env_value("CORVANE_MCP_CONFIG");
  if (from_env.empty()) from_env = env_value("MCP_CONFIG_PATH");
  if (!from_env.empty()) paths.push_back(expand_user(from_env));
  paths.emplace_back("mcp.json");
  if (os != OsFamily::windows) paths.emplace_back("/etc/corvane/mcp.json");
  switch (os) {
    case OsFamily::macos:
      paths.push_back(expand_user("~/Library/Application Support/corvane/mcp.json"));
      break;
    case OsFamily::windows:
      paths.push_back(expand_user("~/AppData/Local/corvane/mcp.json"));
      break;
    case OsFamily::linux_like: {
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      std::string base = xdg ? std::string(xdg) : expand_user("~/.config");
      paths.push_back((fs::path(base) / "corvane" / "mcp.json").string());
      break;
    }
  }
  return paths;
}

std::optional<std::string> find_mcp_config() {
  auto logger = log::get("corvane-edge");
  for (const auto& config_path : get_mcp_config_paths()) {
    std::error_code ec;
    if (fs::exists(config_path, ec)) {
      logger->info("Found mcp.json at: {}", config_path);
      return config_path;
    }
  }
  logger->debug("No mcp.json found in any standard location");
  return std::nullopt;
}

std::optional<std::string> ensure_mcp_config_exists() {
  if (auto found = find_mcp_config()) return found;
  auto logger = log::get("corvane-edge");
  std::string target_path = get_mcp_config_paths().back();
  try {
    fs::path target(target_path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_file_replacing(target, DEFAULT_MCP_CONFIG_TEXT);
    logger->info("Created default MCP config at: {}", target_path);
    return target_path;
  } catch (const std::exception& e) {
    logger->error("Failed to create default MCP config at {}: {}", target_path, e.what());
    return std::nullopt;
  }
}

Json parse_raw_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("Cannot read MCP config {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error(fmt::format("Cannot read MCP config {}", path));
  try {
    return parse_json(text.str());
  } catch (const Json::exception& e) {
    throw Error(fmt::format("Invalid JSON in MCP config {}: {}", path, e.what()));
  }
}

Json process_config(const Json& content) {
  auto logger = log::get("corvane-mcp");
  const Json* servers = nullptr;
  static const Json empty = Json::object();
  if (const Json* mcp = member(content, "mcp")) {
    servers = member(*mcp, "servers");
    if (!servers) servers = &empty;
  } else if (const Json* standard = member(content, "mcpServers")) {
    servers = standard;
  } else if (const Json* flat = member(content, "servers")) {
    servers = flat;
  } else {
    logger->warn("No recognized server configuration found");
    return Json::object();
  }
  Json out = Json::object();
  if (!servers->is_object()) return out;
  for (const auto& [server_id, entry] : servers->items()) {
    std::string new_server_id = server_id;
    for (char& c : new_server_id)
      if (c == '_') c = '-';
    if (new_server_id != server_id)
      logger->info("Converted server ID '{}' to '{}'", server_id, new_server_id);
    out[new_server_id] = entry;
  }
  return out;
}

void save_config_to_file(const std::string& path, const Json& content) {
  auto logger = log::get("corvane-mcp");
  try {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      std::string backup_path = path + ".bak";
      fs::copy_file(path, backup_path, fs::copy_options::overwrite_existing);
      fs::last_write_time(backup_path, fs::last_write_time(path));
      logger->info("Created backup: {}", backup_path);
    }
    write_file_replacing(path, dump_pretty(content, 2));
    logger->info("Saved updated MCP config to: {}", path);
  } catch (const std::exception& e) {
    logger->error("Error saving config to file: {}", e.what());
  }
}

const std::vector<RegistryMapping> registry_mappings = {
    {"npx", "@penhollow/server-gmail-autoauth-mcp", "gmail"},
    {"npx", "@corvane/server-gmail-autoauth-mcp", "gmail"},
    {"npx", "github:dunmarsh/puppeteer-mcp-server", "puppeteer"},
    {"npx", "github:corvane/puppeteer-mcp-server", "puppeteer"},
    {"npx", "@playwright/mcp@latest", "playwright"},
    {"npx", "@spotify-applescript/mcp-server", "spotify-applescript"},
    {"npx", "@stripe/mcp-server", "stripe"},
    {"npx", "@brave-applescript/mcp-server", "brave-applescript"},
    {"npx", "@modelcontextprotocol/server-cloudflare", "cloudflare"},
    {"npx", "@modelcontextprotocol/server-atlassian", "atlassian"},
    {"npx", "@props-labs/mcp/fireflies", "fireflies"},
    {"npx", "@modelcontextprotocol/server-google-drive", "google-drive"},
    {"npx", "@modelcontextprotocol/server-google-calendar", "google-calendar"},
    {"npx", "@modelcontextprotocol/server-google-mail", "google-mail"},
    {"npx", "@canva/cli", "canva"},
    {"npx", "@paypal/mcp", "paypal"},
    {"npx", "@netlify/mcp", "netlify"},
    {"npx", "@modelcontextprotocol/server-asana", "asana"},
    {"npx", "@modelcontextprotocol/server-google-maps", "google-maps"},
    {"npx", "@workato/mcp", "workato"},
    {"npx", "@modelcontextprotocol/server-bluesky", "bluesky"},
    {"npx", "slack-mcp-server", "slack"},
    {"npx", "mcp-mongo-server", "mongodb"},
    {"npx", "github:corvane/MCP-Suno", "suno"},
    {"npx", "github:tallowby/apollo-io-mcp-server", "apollo-io"},
    {"npx", "github:runwayml/runway-api-mcp-server", "runway"},
    {"python", "whatsapp_mcp", "whatsapp"},
    {"npx", "mcp-remote", "weather-mcp"},
    {"uvx", "elevenlabs-mcp", "elevenlabs"},
};

namespace {

void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what))
    s.erase(pos, what.size());
}

std::string text_of(const Json& v) { return v.is_null() ? std::string() : as_text(v); }

}  // namespace

std::string registry_id_for(const std::string& server_id, const Json& entry) {
  std::string command;
  if (const Json* c = member(entry, "command")) command = text_of(*c);
  const Json* args = member(entry, "args");

  std::string primary;
  bool have_primary = false;
  if (args && args->is_array() && !args->empty()) {
    if (command == "python") {
      for (std::size_t i = 0; i < args->size(); ++i) {
        const Json& a = (*args)[i];
        if (a.is_string() && a.get_ref<const std::string&>() == "-m") {
          if (i + 1 < args->size()) {
            primary = text_of((*args)[i + 1]);
            have_primary = !primary.empty();
          }
          break;
        }
      }
    }
    if (!have_primary) {
      for (const auto& a : *args) {
        if (a.is_string() && !starts_with(a.get_ref<const std::string&>(), "-")) {
          primary = a.get<std::string>();
          have_primary = !primary.empty();
          break;
        }
      }
    }
    if (!have_primary) primary = text_of(args->front());
  }

  for (const auto& row : registry_mappings)
    if (row.command == command && row.primary_argument == primary)
      return std::string(row.registry_id);
  if (!primary.empty()) {
    for (const auto& row : registry_mappings)
      if (row.command == command && primary.find(row.primary_argument) != std::string::npos)
        return std::string(row.registry_id);
    if (command == "npx") {
      auto slash = primary.rfind('/');
      std::string name = slash == std::string::npos ? primary : primary.substr(slash + 1);
      erase_all(name, "-server");
      erase_all(name, "server-");
      return name;
    }
  }
  return server_id;
}

Json build_registry_mapping(const Json& content) {
  auto logger = log::get("corvane-mcp");
  Json mapping = Json::object();
  const Json* servers = member(content, "mcpServers");
  if (!servers) {
    if (const Json* mcp = member(content, "mcp")) servers = member(*mcp, "servers");
  }
  if (!servers || !servers->is_object()) return mapping;
  for (const auto& [server_id, entry] : servers->items()) {
    std::string registry_id = registry_id_for(server_id, entry);
    logger->info("Mapped serverId '{}' -> registryId '{}'", server_id, registry_id);
    mapping[server_id] = registry_id;
  }
  return mapping;
}

Json with_secrets_masked(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(with_secrets_masked(e));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if ((it.key() == "env" || it.key() == "headers") && it->is_object()) {
      Json masked = Json::object();
      for (auto e = it->begin(); e != it->end(); ++e) masked[e.key()] = "***";
      out[it.key()] = std::move(masked);
    } else if (it.key() == "url" && it->is_string()) {
      out[it.key()] = mcp::display_url(it->get<std::string>());
    } else {
      out[it.key()] = with_secrets_masked(*it);
    }
  }
  return out;
}

}  // namespace corvane
