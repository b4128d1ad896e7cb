#include "workspace/path_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "core/paths.hpp"

namespace corvane {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit (ELOOP)

void push_components(std::deque<std::string>& queue, const std::string& path, bool front) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front)
    queue.insert(queue.begin(), parts.begin(), parts.end());
  else
    queue.insert(queue.end(), parts.begin(), parts.end());
}

void pop_component(std::string& path) {
  auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// Absolute against the current folder, but with "." and ".." left for the resolver to take
// the way the kernel does (after the link before them is followed).
std::string absolute_as_written(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return cwd + "/" + path;
}

}  // namespace

std::optional<std::string> resolve_links(const std::string& absolute_path) {
  std::deque<std::string> pending;
  push_components(pending, absolute_path, false);
  std::string out;  // resolved so far; empty stands for "/"
  bool exists = true;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      pop_component(out);
      continue;
    }
    std::string candidate = out + "/" + part;
    struct stat st {};
    if (!exists || ::lstat(candidate.c_str(), &st) != 0) {
      // Not there (or not searchable, which stops every later open as well): kept as text.
      exists = false;
      out = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    // Some file systems report no size for a link: grow until the target fits.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      if (target.size() > 65536) return std::nullopt;
      target.resize(target.size() * 2);
    }
    if (!target.empty() && target[0] == '/') out.clear();
    push_components(pending, target, true);
  }
  return out.empty() ? std::string("/") : out;
}

bool path_is_within(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool leads_into(const std::string& path, const std::vector<std::string>& resolved_folders) {
  const auto resolved = resolve_links(path);
  if (!resolved) return false;
  for (const auto& folder : resolved_folders)
    if (path_is_within(*resolved, folder)) return true;
  return false;
}

bool is_path_allowed(const std::string& path, const std::vector<std::string>& workspace_paths) {
  if (workspace_paths.empty()) return false;
  // The OS would stop at the first NUL, so the text checked would not be the path opened.
  if (path.find('\0') != std::string::npos) return false;

  const std::string written = abspath(path);
  std::vector<std::string> roots;
  bool inside_as_written = false;
  for (const auto& w : workspace_paths) {
    if (w.find('\0') != std::string::npos) continue;
    std::string root = abspath(w);
    inside_as_written = inside_as_written || path_is_within(written, root);
    roots.push_back(std::move(root));
  }
  if (!inside_as_written) return false;

  std::vector<std::string> resolved_roots;
  for (const auto& root : roots)
    if (auto r = resolve_links(root)) resolved_roots.push_back(std::move(*r));
  // Both forms a caller may open: the normalised text, and the text as written, where a ".."
  // after a link climbs out of the link's target.
  if (!leads_into(written, resolved_roots)) return false;
  std::string raw = absolute_as_written(path);
  if (raw != written && !leads_into(raw, resolved_roots)) return false;
  return true;
}

}  // namespace corvane
