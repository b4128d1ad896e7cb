#include "edge/config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "state/session.hpp"

namespace corvane {

namespace {

bool env_is_set(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::string env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string absolute_workspace_path(const std::string& path) { return abspath(expand_user(path)); }

}  // namespace

std::string get_env_var(std::string_view name) {
  std::string primary = fmt::format("CORVANE_{}", name);
  if (std::string v = env_value(primary); !v.empty()) return v;
  std::string alternative = fmt::format("CORVX_{}", name);
  if (env_is_set(alternative)) return env_value(alternative);
  return {};
}

Config default_config() {
  merge_dotenv_once();
  Config c;
  if (std::string url = get_env_var("API_URL"); !url.empty()) c.api_url = std::move(url);
  c.api_key = get_env_var("API_KEY");
  std::string debug = to_lower(get_env_var("DEBUG"));
  c.debug = debug == "true" || debug == "1" || debug == "yes";
  c.log_level = "INFO";
  return c;
}

void Config::update_from_args(const CliArgs& args) {
  if (args.debug) {
    debug = true;
    log_level = "DEBUG";
  }
  if (args.api_url && !args.api_url->empty()) api_url = *args.api_url;
  if (args.api_key && !args.api_key->empty()) api_key = *args.api_key;
  if (args.add_workspace_path && !args.add_workspace_path->empty())
    add_workspace_path = absolute_workspace_path(*args.add_workspace_path);
}

void Config::apply_overrides(const Json& overrides) {
  if (!overrides.is_object() || overrides.empty()) return;
  if (auto it = overrides.find("apiKey"); it != overrides.end())
    api_key = truthy(*it) ? as_text(*it) : std::string();
  if (auto it = overrides.find("apiUrl"); it != overrides.end() && truthy(*it))
    api_url = normalize_api_url(as_text(*it));
  if (auto it = overrides.find("debug"); it != overrides.end()) {
    debug = truthy(*it);
    log_level = debug ? "DEBUG" : "INFO";
  }
  if (auto it = overrides.find("add_workspace_path"); it != overrides.end()) {
    if (!it->is_string()) throw Error("add_workspace_path must be a text path");
    // An empty text names no folder; made absolute it would silently become the working folder.
    const auto& path = it->get_ref<const std::string&>();
    if (!path.empty()) add_workspace_path = absolute_workspace_path(path);
  }
}

bool Config::has_same_credentials(const std::optional<std::string>& other_api_key) const {
  return other_api_key && !other_api_key->empty() && !api_key.empty() && *other_api_key == api_key;
}

bool Config::has_same_credentials(const Config* other) const {
  return other && has_same_credentials(std::optional<std::string>(other->api_key));
}

bool Config::has_same_credentials(const EdgeSession* other) const {
  return other && has_same_credentials(std::optional<std::string>(other->api_key()));
}

std::string Config::to_string() const {
  // A short key would be shown whole by a fixed-length prefix; it gets no prefix at all.
  std::string key_display = "None";
  if (!api_key.empty())
    key_display = utf8_length(api_key) > 8 ? utf8_prefix(api_key, 8) + "..." : "...";
  return fmt::format(
      "Config(api_url='{}', api_key='{}', debug={}, log_level='{}', add_workspace_path={})",
      api_url, key_display, debug ? "True" : "False", log_level,
      add_workspace_path ? *add_workspace_path : "None");
}

std::string normalize_api_url(std::string_view api_url) {
  if (starts_with(api_url, "localhost")) return fmt::format("http://{}", api_url);
  if (!starts_with(api_url, "http://") && !starts_with(api_url, "https://"))
    return fmt::format("https://{}", api_url);
  return std::string(api_url);
}

std::string get_ws_url(std::string_view api_url) {
  constexpr std::string_view path = "/ws/v1/edge";
  if (starts_with(api_url, "https://")) return fmt::format("wss://{}{}", api_url.substr(8), path);
  if (starts_with(api_url, "http://")) return fmt::format("ws://{}{}", api_url.substr(7), path);
  if (starts_with(api_url, "localhost")) return fmt::format("ws://{}{}", api_url, path);
  return fmt::format("wss://{}{}", api_url, path);
}

// --- ".env" ---
// No Debian package parses ".env" files; the format is small enough to read here.

namespace {

class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : s_(text) {
    if (starts_with(s_, "\xEF\xBB\xBF")) pos_ = 3;
  }

  std::vector<std::pair<std::string, std::string>> run() {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      if (auto entry = parse_entry()) out.push_back(std::move(*entry));
    }
    return out;
  }

 private:
  static bool is_hspace(char c) { return c == ' ' || c == '\t'; }
  static bool is_key_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  static bool is_key_char(char c) {
    return is_key_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }

  bool at_eol() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skip_hspace() {
    while (pos_ < s_.size() && is_hspace(s_[pos_])) ++pos_;
  }
  void skip_to_next_line() {
    while (!at_eol()) ++pos_;
    consume_eol();
  }
  void consume_eol() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }
  // After a value: only blanks and a comment may follow on the line.
  bool finish_line() {
    skip_hspace();
    if (!at_eol() && s_[pos_] != '#') return false;
    skip_to_next_line();
    return true;
  }

  // The next entry; nothing at the end of the text or for a malformed line, which is skipped.
  std::optional<std::pair<std::string, std::string>> parse_entry() {
    for (;;) {
      skip_hspace();
      if (pos_ >= s_.size()) return std::nullopt;
      if (at_eol()) {
        consume_eol();
        continue;
      }
      if (s_[pos_] == '#') {
        skip_to_next_line();
        continue;
      }
      break;
    }
    std::size_t entry_start = pos_;
    if (s_.substr(pos_, 6) == "export" && pos_ + 6 < s_.size() && is_hspace(s_[pos_ + 6])) {
      pos_ += 6;
      skip_hspace();
    }
    std::size_t key_start = pos_;
    if (pos_ >= s_.size() || !is_key_start(s_[pos_])) return fail(entry_start);
    while (pos_ < s_.size() && is_key_char(s_[pos_])) ++pos_;
    std::string key(s_.substr(key_start, pos_ - key_start));
    skip_hspace();
    if (pos_ >= s_.size() || s_[pos_] != '=') return fail(entry_start);
    ++pos_;
    skip_hspace();

    std::string value;
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char quote = s_[pos_++];
      bool closed = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_++];
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 'r':
              value += '\r';
              break;
            case 't':
              value += '\t';
              break;
            case '"':
              value += '"';
              break;
            case '\\':
              value += '\\';
              break;
            default:
              value += '\\';
              value += e;
          }
          continue;
        }
        value += c;
      }
      if (!closed || !finish_line()) return fail(entry_start);
    } else {
      std::size_t start = pos_;
      while (!at_eol()) {
        // " #" starts a comment; a "#" inside a word belongs to the value.
        if (s_[pos_] == '#' && pos_ > start && is_hspace(s_[pos_ - 1])) break;
        ++pos_;
      }
      value = trim(s_.substr(start, pos_ - start));
      skip_to_next_line();
    }
    if (value.find('\0') != std::string::npos) return fail(entry_start);
    return std::make_pair(std::move(key), std::move(value));
  }

  // Drops the rest of the line where the entry began.
  std::optional<std::pair<std::string, std::string>> fail(std::size_t entry_start) {
    pos_ = entry_start;
    skip_to_next_line();
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  return DotenvParser(text).run();
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  for (;;) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

int merge_dotenv_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  // A key given twice in the file takes its last value.
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& [k, v] : parse_dotenv(text.str())) {
    bool replaced = false;
    for (auto& e : entries) {
      if (e.first == k) {
        e.second = v;
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(std::move(k), std::move(v));
  }
  int set = 0;
  for (const auto& [k, v] : entries) {
    if (env_is_set(k)) continue;
    if (::setenv(k.c_str(), v.c_str(), 0) == 0) ++set;
  }
  return set;
}

void merge_dotenv_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    if (auto file = find_dotenv(cwd)) merge_dotenv_file(*file);
  });
}

}  // namespace corvane
