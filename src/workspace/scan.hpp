#pragma once
// The workspace scan: one walk of a folder tree that sorts every entry into the project files
// (what the agent is shown and what gets synchronised), the filtered files and the folders that
// were not entered.
//
// `get_filtered_files_and_folders` blocks its caller for the whole walk and shares no state;
// `scan_async` runs it on a worker thread so the calling loop stays free.

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/loop.hpp"
#include "workspace/file_filter.hpp"

namespace corvane {

// Paths are the top path as given joined with the names below it; links are not resolved.
struct ScanResult {
  std::vector<std::string> project_files;     // in the order the walk met them
  std::vector<std::string> filtered_files;    // no meaningful order; each path once
  std::vector<std::string> filtered_folders;  // no meaningful order; each path once
  // The folders whose ignore files hold patterns, keyed like the paths above: the rules the walk
  // applied, for judging later changes the same way (workspace/workspace_rules.hpp).
  std::unordered_map<std::string, GitIgnoreFilePtr> ignore_files;
};

struct ScanOptions {
  // Once set, the walk stops at its next folder with what it has so far.
  const std::atomic<bool>* stop = nullptr;
  // When not empty, the access test of the file requests: only what leads into one of these
  // folders once symbolic links are resolved is reported, and a link leading elsewhere is not
  // entered. The top folder itself is taken as leading inside.
  std::vector<std::string> inside;
};

// Walks `path` depth first (each folder before its sub-folders, listing order), following links
// to folders except those leading back to a folder on the current walk path. Folders that cannot
// be listed are skipped; a missing top folder gives an empty result.
ScanResult get_filtered_files_and_folders(const std::string& path);

// As above; stops early (with what it has so far) once `stop` is set.
ScanResult get_filtered_files_and_folders(const std::string& path, const std::atomic<bool>& stop);
ScanResult get_filtered_files_and_folders(const std::string& path, const ScanOptions& options);

// The walk of a workspace folder as the sync sees it: with the access test of the folder itself,
// so what links take outside it is left out.
ScanResult scan_workspace(const std::string& workspace_dir);

// The same walk on a worker thread, with the access test of `inside` (see ScanOptions); resumes
// on the awaiting coroutine's executor. Cancelling the awaiting coroutine stops the walk at its
// next folder and throws operation_aborted.
Task<ScanResult> scan_async(std::string path, std::vector<std::string> inside = {});

}  // namespace corvane
