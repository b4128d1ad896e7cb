#include "workspace/workspace_rules.hpp"

namespace corvane {

namespace {

bool is_special(std::string_view name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

WorkspaceRules::WorkspaceRules(std::string root,
                               std::unordered_map<std::string, GitIgnoreFilePtr> ignore_files)
    : root_(std::move(root)),
      prefix_(root_ == "/" ? root_ : root_ + "/"),
      ignore_files_(std::move(ignore_files)) {}

const GitIgnoreFile* WorkspaceRules::ignore_file_of(std::string_view folder) const {
  auto it = ignore_files_.find(std::string(folder));
  return it == ignore_files_.end() || !it->second || !it->second->matcher ? nullptr
                                                                          : it->second.get();
}

bool WorkspaceRules::enter(std::string_view path, std::size_t end, std::vector<Link>& chain) const {
  if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0) return false;
  chain.clear();
  if (const auto* own = ignore_file_of(root_)) chain.push_back({own, prefix_.size()});
  auto ignored = [&](std::string_view p) {
    for (const auto& link : chain)
      if (link.file->ignores(p.substr(link.base))) return true;
    return false;
  };
  std::size_t start = prefix_.size();
  while (start < end) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos || slash > end) slash = end;
    std::string_view name = path.substr(start, slash - start);
    std::string_view folder = path.substr(0, slash);
    // The walk names folders by their listed names only: a path that is not normalised was not
    // reported by it.
    if (is_special(name)) return false;
    // The same order as the walk: the folder's name, then the ignore files of its parent.
    if (is_filtered_folder_name(name) || ignored(folder)) return false;
    if (const auto* own = ignore_file_of(folder)) chain.push_back({own, slash + 1});
    start = slash + 1;
  }
  return true;
}

WorkspaceRules::Verdict WorkspaceRules::classify(std::string_view file) const {
  std::vector<Link> chain;
  const std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= file.size()) return Verdict::pruned;
  if (!enter(file, slash, chain)) return Verdict::pruned;
  const std::string_view name = file.substr(slash + 1);
  if (is_special(name)) return Verdict::pruned;
  for (const auto& link : chain)
    if (link.file->ignores(file.substr(link.base))) return Verdict::filtered;
  return is_project_name(name) ? Verdict::project : Verdict::filtered;
}

bool WorkspaceRules::prunes(std::string_view folder) const {
  if (folder == root_) return false;
  std::vector<Link> chain;
  return !enter(folder, folder.size(), chain);
}

}  // namespace corvane
