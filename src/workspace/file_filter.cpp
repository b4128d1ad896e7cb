#include "workspace/file_filter.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

using NameSet = std::unordered_set<std::string_view>;

NameSet make_set(std::span<const std::string_view> table) {
  return NameSet(table.begin(), table.end());
}

const NameSet& project_file_set() {
  static const NameSet s = make_set(PROJECT_FILES);
  return s;
}
const NameSet& extension_set() {
  static const NameSet s = make_set(FILE_EXTENSIONS);
  return s;
}
const NameSet& nonverbose_set() {
  static const NameSet s = make_set(NONVERBOSE_FILTERED_EXTENSIONS);
  return s;
}
const NameSet& filtered_folder_set() {
  static const NameSet s = make_set(FILTERED_FOLDERS);
  return s;
}

RE2::Options regex_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Paths are bytes; the expressions are UTF-8. A byte that is not part of valid UTF-8 becomes one
// U+FFFD, so "?" and "[^/]*" still match it as one character instead of failing on it.
std::string_view matchable(std::string_view s, std::string& buffer) {
  if (is_valid_utf8(s)) return s;
  buffer.clear();
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
      buffer.append(s.substr(i, len));
      i += len;
    } else {
      buffer.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return buffer;
}

// Replaces `from` by `to` in the literal pieces only, so text produced by an earlier
// replacement is never rewritten by a later one.
struct Piece {
  std::string text;
  bool literal;
};
void replace_in_literals(std::vector<Piece>& pieces, std::string_view from, std::string_view to) {
  std::vector<Piece> out;
  for (auto& p : pieces) {
    if (!p.literal) {
      out.push_back(std::move(p));
      continue;
    }
    std::size_t start = 0;
    for (std::size_t hit; (hit = p.text.find(from, start)) != std::string::npos;
         start = hit + from.size()) {
      if (hit > start) out.push_back({p.text.substr(start, hit - start), true});
      out.push_back({std::string(to), false});
    }
    if (start < p.text.size()) out.push_back({p.text.substr(start), true});
  }
  pieces = std::move(out);
}

// The expression for one ignore line; nullopt for a blank or comment line.
std::optional<std::string> translate_line(std::string_view raw, bool& negation) {
  std::string line = trim(raw);
  negation = false;
  if (line.empty() || line[0] == '#') return std::nullopt;
  if (line[0] == '!') {
    negation = true;
    line = trim(std::string_view(line).substr(1));
  }
  if (line == "**") return std::string(".*");
  bool directory = false;
  bool anchored = false;
  if (!line.empty() && line.back() == '/') {
    directory = true;
    line.pop_back();
  }
  if (!line.empty() && line.front() == '/') {
    anchored = true;
    line.erase(0, 1);
  }
  constexpr std::string_view special = ".$+(){}[]\\^|";
  std::string escaped;
  escaped.reserve(line.size() * 2);
  for (char c : line) {
    if (special.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c == '?' ? '.' : c;
  }
  std::vector<Piece> pieces{{std::move(escaped), true}};
  replace_in_literals(pieces, "**/", ".*/");
  replace_in_literals(pieces, "**", ".*");
  replace_in_literals(pieces, "*", "[^/]*");
  std::string body;
  for (auto& p : pieces) body += p.text;

  std::string expr = anchored ? "^" : "(^|/)";
  expr += body;
  if (directory)
    expr += "/.*";
  else if (body == "[^/]*")
    expr += "$";
  else
    expr += "(/.*)?";
  if (expr.back() != '$') expr += '$';
  return expr;
}

}  // namespace

// All patterns of one folder in one automaton: one pass over a path finds every matching
// pattern, and the highest index among them is the last match, which decides.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<GitIgnorePattern>& patterns)
      : set_(regex_options(), RE2::UNANCHORED), patterns_(patterns) {
    bool ok = true;
    for (const auto& p : patterns) {
      ok = ok && set_.Add(p.expression(), nullptr) >= 0;
      any_negation_ = any_negation_ || p.is_negation;
    }
    usable_ = ok && set_.Compile();
  }

  bool ignores(std::string_view relative) const {
    std::string buffer;
    std::string_view text = matchable(relative, buffer);
    if (usable_) {
      RE2::Set::ErrorInfo error{RE2::Set::kNoError};
      if (!any_negation_) {
        if (set_.Match(text, nullptr, &error)) return true;
        if (error.kind == RE2::Set::kNoError) return false;
      } else {
        thread_local std::vector<int> hits;
        if (set_.Match(text, &hits, &error)) {
          int last = *std::max_element(hits.begin(), hits.end());
          return !patterns_[static_cast<std::size_t>(last)].is_negation;
        }
        if (error.kind == RE2::Set::kNoError) return false;
      }
    }
    // The set's automaton ran out of memory: the same rule, one pattern at a time.
    bool ignored = false;
    for (const auto& p : patterns_)
      if (RE2::PartialMatch(text, *p.regex)) ignored = !p.is_negation;
    return ignored;
  }

 private:
  RE2::Set set_;
  std::vector<GitIgnorePattern> patterns_;
  bool any_negation_ = false;
  bool usable_ = false;
};

const std::string& GitIgnorePattern::expression() const { return regex->pattern(); }

bool GitIgnoreFile::ignores(std::string_view relative) const {
  return matcher && matcher->ignores(relative);
}

std::optional<GitIgnorePattern> gitignore_to_regex(std::string_view line) {
  std::string valid;
  if (!is_valid_utf8(line)) {
    valid = utf8_drop_invalid(line);
    line = valid;
  }
  bool negation = false;
  auto expr = translate_line(line, negation);
  if (!expr) return std::nullopt;
  auto regex = std::make_shared<const RE2>(*expr, regex_options());
  if (!regex->ok()) {
    // Every special character is escaped, so only a line too large for the engine ends here.
    log::get("corvane-edge")->warn("Ignore pattern skipped: {}", regex->error());
    return std::nullopt;
  }
  return GitIgnorePattern{std::move(regex), negation};
}

std::vector<GitIgnorePattern> parse_ignore_text(std::string_view text) {
  std::vector<GitIgnorePattern> out;
  // Editors on Windows start files with a byte order mark; git skips it too.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (auto p = gitignore_to_regex(text.substr(start, end - start))) out.push_back(std::move(*p));
    if (end == text.size()) break;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return out;
}

std::optional<std::string> read_ignore_file_at(int dirfd, const char* name,
                                               const std::string& display_path) {
  // O_NONBLOCK: a FIFO under an ignore file's name must not hang the walk.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      log::get("corvane-edge")
          ->warn("Error reading ignore file {}: [Errno {}] {}", display_path, errno,
                 std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + 4096);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      log::get("corvane-edge")
          ->warn("Error reading ignore file {}: [Errno {}] {}", display_path, err,
                 std::strerror(err));
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return utf8_drop_invalid(data);
}

GitIgnoreFilePtr make_ignore_file(std::string folder, std::vector<GitIgnorePattern> patterns) {
  auto file = std::make_shared<GitIgnoreFile>();
  file->path = std::move(folder);
  file->patterns = std::move(patterns);
  if (!file->patterns.empty())
    file->matcher = std::make_shared<const IgnoreMatcher>(file->patterns);
  return file;
}

namespace {

std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string> components(const std::string& absolute) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    if (end > start) out.push_back(absolute.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `path` relative to `start`, both taken absolute against the current folder, with ".." where
// `path` lies outside `start`.
std::string relative_path(const std::string& path, const std::string& start) {
  auto p = components(abspath(path));
  auto s = components(abspath(start));
  std::size_t common = 0;
  while (common < p.size() && common < s.size() && p[common] == s[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < s.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

GitIgnoreFilePtr parse_ignore_files(const std::string& folder,
                                    std::span<const std::string_view> ignore_files,
                                    GitIgnoreCache& cache) {
  if (auto it = cache.patterns_by_dir.find(folder); it != cache.patterns_by_dir.end())
    return it->second;
  std::vector<GitIgnorePattern> patterns;
  for (auto name : ignore_files) {
    std::string path = join_path(folder, name);
    if (auto text = read_ignore_file_at(AT_FDCWD, path.c_str(), path)) {
      auto more = parse_ignore_text(*text);
      std::move(more.begin(), more.end(), std::back_inserter(patterns));
    }
  }
  auto file = make_ignore_file(folder, std::move(patterns));
  cache.patterns_by_dir.emplace(folder, file);
  return file;
}

std::vector<GitIgnoreFilePtr> get_accumulated_ignore_patterns(
    const std::string& current, const std::string& root,
    std::span<const std::string_view> ignore_files, GitIgnoreCache& cache) {
  namespace fs = std::filesystem;
  fs::path rel =
      fs::path(current).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  std::vector<GitIgnoreFilePtr> out;
  if (rel.empty() || *rel.begin() == "..") return out;
  // The chain names folders the way the walk does: the root as given, then one name at a time.
  std::string folder = root;
  auto add = [&](const std::string& f) {
    auto file = parse_ignore_files(f, ignore_files, cache);
    if (!file->patterns.empty()) out.push_back(std::move(file));
  };
  add(folder);
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    folder = join_path(folder, part.string());
    add(folder);
  }
  return out;
}

bool is_ignored_by_patterns(const std::string& path, const std::vector<GitIgnoreFilePtr>& files) {
  for (const auto& file : files) {
    if (!file || file->path.empty() || file->patterns.empty()) continue;
    if (file->ignores(relative_path(path, file->path))) return true;
  }
  return false;
}

bool is_ignored_by_patterns_in_file(const std::string& path,
                                    const std::vector<GitIgnorePattern>& patterns,
                                    const std::string& folder) {
  if (patterns.empty() || folder.empty()) return false;
  std::string buffer;
  std::string relative = relative_path(path, folder);
  std::string_view text = matchable(relative, buffer);
  bool ignored = false;
  for (const auto& p : patterns)
    if (RE2::PartialMatch(text, *p.regex)) ignored = !p.is_negation;
  return ignored;
}

bool ignore_file(std::string_view path, std::span<const std::string_view> endings) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  for (auto ending : endings) {
    bool whole = ending.find('/') != std::string_view::npos;
    if ((whole ? path : last).ends_with(ending)) return true;
  }
  return false;
}

std::string get_file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return to_lower(name.substr(dot + 1));
}

bool is_project_file(std::string_view name, std::span<const std::string_view> project_files,
                     std::span<const std::string_view> extensions) {
  if (std::find(project_files.begin(), project_files.end(), name) != project_files.end())
    return true;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = name.substr(dot + 1);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

bool is_project_file(std::string_view name) {
  if (project_file_set().contains(name)) return true;
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && extension_set().contains(name.substr(dot + 1));
}

bool is_project_name(std::string_view name, std::string& lower) {
  lower.assign(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.ends_with(".log") || name == "secret.txt" || is_project_file(lower);
}

bool is_project_name(std::string_view name) {
  std::string lower;
  return is_project_name(name, lower);
}

bool is_filtered_folder_name(std::string_view name) { return filtered_folder_set().contains(name); }
bool is_project_extension(std::string_view extension) {
  return extension_set().contains(extension);
}
bool is_nonverbose_extension(std::string_view extension) {
  return nonverbose_set().contains(extension);
}

}  // namespace corvane
