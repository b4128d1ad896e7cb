#include "handlers/path_resolution.hpp"

#include <algorithm>
#include <filesystem>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

constexpr char SEP = '/';

bool is_absolute(const std::string& p) { return !p.empty() && p.front() == SEP; }

std::string strip_trailing_separators(std::string p) {
  while (!p.empty() && p.back() == SEP) p.pop_back();
  return p;
}

// The last component ("" for "" or a bare root).
std::string base_name(const std::string& p) {
  auto i = p.rfind(SEP);
  return i == std::string::npos ? p : p.substr(i + 1);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::optional<std::string> existing(const std::string& candidate) {
  std::string full = abspath(expand_user(candidate));
  if (exists(full)) return full;
  return std::nullopt;
}

}  // namespace

std::string join_path(const std::string& base, const std::string& tail) {
  if (is_absolute(tail) || base.empty()) return tail;
  return base.back() == SEP ? base + tail : base + SEP + tail;
}

std::string parent_path_text(const std::string& path) {
  auto i = path.rfind(SEP);
  if (i == std::string::npos) return {};
  std::string head = path.substr(0, i + 1);
  if (head.find_first_not_of(SEP) == std::string::npos) return head;
  return strip_trailing_separators(head);
}

std::string resolve_file_path(const std::string& path, const std::string& root_path,
                              const std::vector<std::string>& fallback_root_paths) {
  std::string expanded = expand_user(path);
  if (!fallback_root_paths.empty()) {
    std::vector<std::string> search;
    if (!root_path.empty()) search.push_back(root_path);
    search.insert(search.end(), fallback_root_paths.begin(), fallback_root_paths.end());
    if (auto parent = get_parent_directory_if_needed(expanded, root_path, fallback_root_paths);
        parent && std::find(search.begin(), search.end(), *parent) == search.end())
      search.push_back(*parent);
    if (auto found = find_file_in_workspaces(expanded, search, root_path)) return *found;
  }
  if (!root_path.empty() && !is_absolute(expanded)) return join_path(root_path, expanded);
  return expanded;
}

std::optional<std::string> find_file_in_workspaces(const std::string& path,
                                                   const std::vector<std::string>& workspace_paths,
                                                   const std::optional<std::string>& primary_path) {
  if (primary_path && !primary_path->empty()) {
    if (auto found = existing(join_path(*primary_path, path))) return found;
  }
  for (const auto& workspace : workspace_paths) {
    if (auto found = existing(join_path(workspace, path))) return found;
  }
  return std::nullopt;
}

std::optional<std::string> get_parent_directory_if_needed(
    const std::string& path, const std::string& root_path,
    const std::vector<std::string>& fallback_root_paths) {
  if (is_absolute(path)) return std::nullopt;
  std::vector<std::string> candidates;
  if (!root_path.empty()) candidates.push_back(root_path);
  candidates.insert(candidates.end(), fallback_root_paths.begin(), fallback_root_paths.end());
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string stripped = strip_trailing_separators(candidate);
    std::string name = base_name(stripped);
    if (path == name || starts_with(path, name + SEP)) {
      std::string parent = parent_path_text(stripped);
      if (!parent.empty()) return parent;
    }
  }
  return std::nullopt;
}

}  // namespace corvane
