#pragma once
// What the workspace scan would make of one path, decided without walking: the same chain of
// ignore files, filtered folder names and project-file names the walk applies, so that a file
// created or changed after the scan is judged exactly as the scan would judge it (a root ".env"
// listed in ".gitignore", or a file under a folder ignored with "secrets/", stays local).
//
// Built from the ignore files one scan found; immutable afterwards, so any thread may use it (the
// watcher's folder walk asks it which folders to skip). A changed ignore file means a new scan and
// new rules.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workspace/file_filter.hpp"

namespace corvane {

class WorkspaceRules {
 public:
  enum class Verdict {
    project,   // the scan would list it as a project file
    filtered,  // the scan would list it as a filtered file
    pruned,    // the scan would not reach it: below a folder it does not enter, or not below root
  };

  // `root`: the scanned folder, absolute and normalised. `ignore_files`: the folders of that scan
  // that hold ignore files with patterns, keyed as the scan named them (root joined with names);
  // every other folder has none.
  WorkspaceRules(std::string root, std::unordered_map<std::string, GitIgnoreFilePtr> ignore_files);

  // Rules of a folder without any ignore file yet.
  explicit WorkspaceRules(std::string root) : WorkspaceRules(std::move(root), {}) {}

  // For a file below the root (absolute, normalised).
  Verdict classify(std::string_view file) const;
  // Whether the walk would not enter `folder` (absolute, normalised, below the root).
  bool prunes(std::string_view folder) const;

  const std::string& root() const { return root_; }

 private:
  // An ignore file in force and where paths relative to its folder start.
  struct Link {
    const GitIgnoreFile* file;
    std::size_t base;
  };

  // Goes down from the root through every folder of `path` before `end` (the position of a "/"),
  // as the walk would; false when the walk would not enter one of them. `chain` then holds the
  // ignore files in force in the last of them.
  bool enter(std::string_view path, std::size_t end, std::vector<Link>& chain) const;
  const GitIgnoreFile* ignore_file_of(std::string_view folder) const;

  std::string root_;
  std::string prefix_;  // root_ followed by "/" (just "/" for the file-system root)
  std::unordered_map<std::string, GitIgnoreFilePtr> ignore_files_;
};

}  // namespace corvane
