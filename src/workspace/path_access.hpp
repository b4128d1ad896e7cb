#pragma once
// The access test that keeps every file read and save inside the user's workspace folders.
// Free functions; safe from any thread (they only query the file system).

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Allowed when the path lies in (or is) one of the workspace folders twice over:
// - as written: made absolute against the current folder, "." and ".." resolved as text;
// - as the file system will follow it: symbolic links resolved along the whole path (also a
//   dangling link at its end), against the workspace folders resolved the same way.
// So a link inside a workspace that points elsewhere is refused, while a workspace that is itself
// reached through a link keeps working. An empty list allows nothing.
bool is_path_allowed(const std::string& path, const std::vector<std::string>& workspace_paths);

// An absolute path with every symbolic link resolved as far as the path exists; components that
// do not exist (yet) are kept as text. Unlike realpath, a dangling link is still followed to its
// target, since creating the file would create the target. nullopt when links nest too deep.
std::optional<std::string> resolve_links(const std::string& absolute_path);

// Whether `path` is `folder` or lies below it, compared component by component as text; both
// absolute and normalised.
bool path_is_within(const std::string& path, const std::string& folder);

// The second half of the access test: whether `path` (absolute) leads into one of
// `resolved_folders` once its links are resolved (`resolve_links`). The folders are given already
// resolved, so that many paths can be tested against one resolution of them.
bool leads_into(const std::string& path, const std::vector<std::string>& resolved_folders);

}  // namespace corvane
