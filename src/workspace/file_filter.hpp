#pragma once
// Which files of a workspace matter: the fixed tables of project names and extensions, the
// ignore files (".gitignore", ".quernignore") in our subset of gitignore syntax, and the
// classification of one name. Ignore lines become RE2 expressions, so a pattern a user writes
// is matched in linear time whatever it holds.
//
// Everything here is free functions and immutable values, safe from any thread; a
// `GitIgnoreCache` belongs to one walk and is touched by that walk's thread only.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workspace/path_access.hpp"

namespace re2 {
class RE2;
}

namespace corvane {

// The fixed tables of names (filter_tables.cpp, so that the header stays small).
// Project files whatever their extension.
extern const std::span<const std::string_view> PROJECT_FILES;
// Extensions (no dot, case as written) of project files.
extern const std::span<const std::string_view> FILE_EXTENSIONS;
// Binary, media, archive, database and lock extensions: filtered (they are not project
// extensions) but never worth a warning.
extern const std::span<const std::string_view> NONVERBOSE_FILTERED_EXTENSIONS;
// Folder names a walk never enters.
extern const std::span<const std::string_view> FILTERED_FOLDERS;
// Path endings of filtered files that are never worth a warning.
extern const std::span<const std::string_view> IGNORED_FILE_PATTERNS;

// Ignore files read in every folder, in this order.
inline constexpr std::array<std::string_view, 2> IGNORE_FILES = {".gitignore", ".quernignore"};

struct CommentSyntax {
  std::string_view opener;
  std::string_view closer;  // empty: the comment ends with the line
};

// The comment syntax of an extension (with its dot), or null.
const CommentSyntax* find_comment_syntax(std::string_view extension);

// One translated ignore line.
struct GitIgnorePattern {
  std::shared_ptr<const re2::RE2> regex;
  bool is_negation = false;

  // The expression text the line was translated to.
  const std::string& expression() const;
};

class IgnoreMatcher;  // all patterns of one folder in one automaton (file_filter.cpp)

// The ignore files of one folder, ".gitignore" lines first.
struct GitIgnoreFile {
  std::string path;  // the folder, as the walk names it
  std::vector<GitIgnorePattern> patterns;
  std::shared_ptr<const IgnoreMatcher> matcher;  // null when there are no patterns

  // Whether these patterns alone ignore a path given relative to `path` with "/" separators:
  // the last matching pattern decides, no match means not ignored.
  bool ignores(std::string_view relative) const;
};

using GitIgnoreFilePtr = std::shared_ptr<const GitIgnoreFile>;

// Parsed ignore files by folder; lives for one walk, so edits between walks are seen.
struct GitIgnoreCache {
  std::unordered_map<std::string, GitIgnoreFilePtr> patterns_by_dir;
};

// One ignore line → pattern; nullopt for a blank or comment line.
std::optional<GitIgnorePattern> gitignore_to_regex(std::string_view line);

// The patterns of every line of an ignore file's text, in order (lines end with LF, CRLF or CR).
std::vector<GitIgnorePattern> parse_ignore_text(std::string_view text);

// The ignore files of one folder, read once per cache.
GitIgnoreFilePtr parse_ignore_files(const std::string& folder,
                                    std::span<const std::string_view> ignore_files,
                                    GitIgnoreCache& cache);

// The pieces parse_ignore_files is made of, for a walk that holds the folder open:
// - the text of `name` in the folder `dirfd` (or AT_FDCWD with a path) when it is a regular file,
//   undecodable bytes dropped; nullopt when it is absent or not a regular file, and when it cannot
//   be read, with the warning naming `display_path`;
// - the GitIgnoreFile of a folder from its patterns (builds the one-pass matcher).
std::optional<std::string> read_ignore_file_at(int dirfd, const char* name,
                                               const std::string& display_path);
GitIgnoreFilePtr make_ignore_file(std::string folder, std::vector<GitIgnorePattern> patterns);

// The ignore files that apply in `current` (the walk root or a folder below it), root first,
// only those with patterns. Empty when `current` is not inside `root`.
std::vector<GitIgnoreFilePtr> get_accumulated_ignore_patterns(
    const std::string& current, const std::string& root,
    std::span<const std::string_view> ignore_files, GitIgnoreCache& cache);

// Ignored when any one of the files, each judged alone against its own folder, ignores it: a
// negation only ever overrides patterns of its own folder.
bool is_ignored_by_patterns(const std::string& path, const std::vector<GitIgnoreFilePtr>& files);

// Whether `patterns` of the ignore files in `folder` ignore `path`.
bool is_ignored_by_patterns_in_file(const std::string& path,
                                    const std::vector<GitIgnorePattern>& patterns,
                                    const std::string& folder);

// Yes when an ending holding "/" ends the whole path, or one without "/" ends its last component.
bool ignore_file(std::string_view path, std::span<const std::string_view> endings);

// The text after the last "." in lower case; empty for a name without a dot or ending in one.
std::string get_file_extension(std::string_view name);

// A listed name, or a name whose text after its last "." (as written) is a listed extension.
bool is_project_file(std::string_view name, std::span<const std::string_view> project_files,
                     std::span<const std::string_view> extensions);

// The same test against PROJECT_FILES and FILE_EXTENSIONS through hashed lookups.
bool is_project_file(std::string_view name);

// The walk's rule for a file that no ignore file ignores, given its name as listed: a name ending
// in ".log", "secret.txt", or a project file by its lower-cased name.
bool is_project_name(std::string_view name);
// The same, leaving the lower-cased name in `lower` (a buffer the caller reuses).
bool is_project_name(std::string_view name, std::string& lower);

// Table lookups (hashed) used by the walk.
bool is_filtered_folder_name(std::string_view name);
bool is_project_extension(std::string_view extension);
bool is_nonverbose_extension(std::string_view extension);

}  // namespace corvane
