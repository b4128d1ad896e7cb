#pragma once
// Turning a file path written by the agent (often relative, often starting with a workspace
// folder's own name) into a path on this machine. Plain functions; they only look at the file
// system to test whether candidates exist. Safe on any thread.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The path of an existing candidate under the roots, else the path joined to `root_path` when it
// is relative (where a new file is created), else the path itself; a leading "~" is expanded.
std::string resolve_file_path(const std::string& path, const std::string& root_path = {},
                              const std::vector<std::string>& fallback_root_paths = {});

// The first existing candidate: `path` under `primary_path` (when given and not empty), then
// under each of `workspace_paths` in order; made absolute and normalised.
std::optional<std::string> find_file_in_workspaces(
    const std::string& path, const std::vector<std::string>& workspace_paths,
    const std::optional<std::string>& primary_path = std::nullopt);

// For a relative `path` that starts with the folder name of one of the roots, that root's parent
// (so "myproject/src/a.txt" is found under the parent of ".../myproject").
std::optional<std::string> get_parent_directory_if_needed(
    const std::string& path, const std::string& root_path,
    const std::vector<std::string>& fallback_root_paths);

// `base` and `tail` joined with one separator; an absolute `tail` replaces `base`, an empty `base`
// gives `tail`.
std::string join_path(const std::string& base, const std::string& tail);

// Everything before the last component, without trailing separators unless it is all
// separators ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
std::string parent_path_text(const std::string& path);

}  // namespace corvane
