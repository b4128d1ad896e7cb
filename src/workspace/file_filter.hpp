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

// Project files whatever their extension.
inline constexpr std::array<std::string_view, 20> PROJECT_FILES = {".env.example",
                                                                   ".eslintrc.json",
                                                                   ".gitignore",
                                                                   "app.json",
                                                                   "Cargo.toml",
                                                                   "cargo.toml",
                                                                   "docker-compose.yml",
                                                                   "Dockerfile",
                                                                   "dockerfile",
                                                                   "Gemfile",
                                                                   "gemfile",
                                                                   "LICENSE",
                                                                   "license",
                                                                   "Makefile",
                                                                   "makefile",
                                                                   "package.json",
                                                                   "requirements",
                                                                   "requirements.txt",
                                                                   "tsconfig.json",
                                                                   "tsconfig.node.json"};

// Extensions (no dot, case as written) of project files.
inline constexpr std::array<std::string_view, 201> FILE_EXTENSIONS = {"adoc",
                                                                      "ahk",
                                                                      "ansible",
                                                                      "asciidoc",
                                                                      "asm",
                                                                      "astro",
                                                                      "babelrc",
                                                                      "bash",
                                                                      "bat",
                                                                      "bazel",
                                                                      "brewfile",
                                                                      "browserslistrc",
                                                                      "buck",
                                                                      "buildfile",
                                                                      "c",
                                                                      "cabal",
                                                                      "cartfile",
                                                                      "cc",
                                                                      "cfg",
                                                                      "cjs",
                                                                      "cl",
                                                                      "clj",
                                                                      "cmake",
                                                                      "cmakelist",
                                                                      "cmd",
                                                                      "code-workspace",
                                                                      "conf",
                                                                      "consul",
                                                                      "containerfile",
                                                                      "cpp",
                                                                      "cql",
                                                                      "creole",
                                                                      "cs",
                                                                      "css",
                                                                      "csv",
                                                                      "csx",
                                                                      "cucumber",
                                                                      "cxx",
                                                                      "cypher",
                                                                      "dart",
                                                                      "default",
                                                                      "desktop",
                                                                      "dockerfile",
                                                                      "dockerignore",
                                                                      "docx",
                                                                      "dune",
                                                                      "editorconfig",
                                                                      "env",
                                                                      "envrc",
                                                                      "erl",
                                                                      "eslintignore",
                                                                      "ex",
                                                                      "exs",
                                                                      "fasl",
                                                                      "feature",
                                                                      "fish",
                                                                      "flake",
                                                                      "gatsby",
                                                                      "gemspec",
                                                                      "gherkin",
                                                                      "gitattributes",
                                                                      "gitmodules",
                                                                      "go",
                                                                      "gql",
                                                                      "gradle",
                                                                      "graphql",
                                                                      "groovy",
                                                                      "h",
                                                                      "hcl",
                                                                      "helm",
                                                                      "helmignore",
                                                                      "hgignore",
                                                                      "hive",
                                                                      "hjson",
                                                                      "hocon",
                                                                      "hpp",
                                                                      "hql",
                                                                      "hrl",
                                                                      "hs",
                                                                      "html",
                                                                      "ini",
                                                                      "inventory",
                                                                      "ipynb",
                                                                      "java",
                                                                      "jl",
                                                                      "js",
                                                                      "json",
                                                                      "json5",
                                                                      "jsonl",
                                                                      "jsx",
                                                                      "justfile",
                                                                      "kdl",
                                                                      "kt",
                                                                      "kts",
                                                                      "kustomization",
                                                                      "l",
                                                                      "less",
                                                                      "lhs",
                                                                      "lisp",
                                                                      "lsp",
                                                                      "lua",
                                                                      "m",
                                                                      "markdown",
                                                                      "mat",
                                                                      "md",
                                                                      "mdx",
                                                                      "meson",
                                                                      "mix",
                                                                      "mm",
                                                                      "ndjson",
                                                                      "next",
                                                                      "nimble",
                                                                      "ninja",
                                                                      "nodemon",
                                                                      "nomad",
                                                                      "nuxt",
                                                                      "nvmrc",
                                                                      "opam",
                                                                      "org",
                                                                      "packer",
                                                                      "pants",
                                                                      "parcel",
                                                                      "php",
                                                                      "pig",
                                                                      "pl",
                                                                      "playbook",
                                                                      "plist",
                                                                      "pm",
                                                                      "pod",
                                                                      "podspec",
                                                                      "postcss",
                                                                      "postcssrc",
                                                                      "prettierignore",
                                                                      "prisma",
                                                                      "procfile",
                                                                      "properties",
                                                                      "proto",
                                                                      "proto3",
                                                                      "ps1",
                                                                      "psd1",
                                                                      "psm1",
                                                                      "pubspec",
                                                                      "py",
                                                                      "pyw",
                                                                      "R",
                                                                      "r",
                                                                      "rake",
                                                                      "rakefile",
                                                                      "rb",
                                                                      "rdoc",
                                                                      "rebar",
                                                                      "remix",
                                                                      "Rmd",
                                                                      "rmd",
                                                                      "robot",
                                                                      "rollup",
                                                                      "ron",
                                                                      "rs",
                                                                      "rst",
                                                                      "s",
                                                                      "sass",
                                                                      "sbt",
                                                                      "scala",
                                                                      "scss",
                                                                      "sh",
                                                                      "shards",
                                                                      "snowpack",
                                                                      "sparql",
                                                                      "spec",
                                                                      "sql",
                                                                      "stack",
                                                                      "sty",
                                                                      "stylelintrc",
                                                                      "svelte",
                                                                      "svg",
                                                                      "swift",
                                                                      "tailwind",
                                                                      "terraformignore",
                                                                      "test",
                                                                      "tex",
                                                                      "textile",
                                                                      "tf",
                                                                      "tfvars",
                                                                      "toml",
                                                                      "ts",
                                                                      "tsv",
                                                                      "tsx",
                                                                      "txt",
                                                                      "unocss",
                                                                      "vault",
                                                                      "vbs",
                                                                      "vite",
                                                                      "vue",
                                                                      "webpack",
                                                                      "wiki",
                                                                      "windicss",
                                                                      "xlsx",
                                                                      "xml",
                                                                      "yaml",
                                                                      "yml",
                                                                      "zsh"};

// Binary, media, archive, database and lock extensions: filtered (they are not project
// extensions) but never worth a warning.
inline constexpr std::array<std::string_view, 36> NONVERBOSE_FILTERED_EXTENSIONS = {
    "arrow", "avi",  "bz2",  "db",   "doc",   "eot",    "exe",     "gif", "gz",
    "ico",   "jld2", "jpeg", "jpg",  "lock",  "mkv",    "mov",     "mp3", "mp4",
    "otf",   "pdf",  "png",  "ppt",  "pptx",  "sqlite", "sqlite3", "tar", "tgz",
    "ttf",   "wav",  "webm", "woff", "woff2", "xls",    "xlsx",    "xz",  "zip"};

// Folder names a walk never enters.
inline constexpr std::array<std::string_view, 13> FILTERED_FOLDERS = {
    ".git",         ".idea",      ".vscode",    "__pycache__", "quern_executable",
    "archive",      "archived",   "benchmarks", "build",       "conversations",
    "node_modules", "playground", "test_cases"};

// Path endings of filtered files that are never worth a warning.
inline constexpr std::array<std::string_view, 8> IGNORED_FILE_PATTERNS = {
    ".log",          "config.ini",        "secrets.yaml", "manifest.toml",
    "Manifest.toml", "package-lock.json", ".quernignore", ".env"};

// Ignore files read in every folder, in this order.
inline constexpr std::array<std::string_view, 2> IGNORE_FILES = {".gitignore", ".quernignore"};

struct CommentSyntax {
  std::string_view opener;
  std::string_view closer;  // empty: the comment ends with the line
};

// Extension (with its dot) → how a comment is written in such files.
inline constexpr std::array<std::pair<std::string_view, CommentSyntax>, 19> COMMENT_MAP = {{
    {".jl", {"#", ""}},        {".py", {"#", ""}},     {".sh", {"#", ""}},
    {".bash", {"#", ""}},      {".zsh", {"#", ""}},    {".r", {"#", ""}},
    {".rb", {"#", ""}},        {".js", {"//", ""}},    {".ts", {"//", ""}},
    {".cpp", {"//", ""}},      {".c", {"//", ""}},     {".java", {"//", ""}},
    {".cs", {"//", ""}},       {".php", {"//", ""}},   {".go", {"//", ""}},
    {".rust", {"//", ""}},     {".swift", {"//", ""}}, {".html", {"<!--", "-->"}},
    {".xml", {"<!--", "-->"}},
}};

// The COMMENT_MAP entry of an extension (with its dot), or null.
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
