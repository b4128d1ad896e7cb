#include "workspace/file_filter.hpp"

// The fixed tables behind file_filter.hpp, kept here so that the header every walk and every
// sync file includes does not carry them.

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace corvane {

namespace {

// Project files whatever their extension.
constexpr std::array<std::string_view, 20> project_files = {".env.example",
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
constexpr std::array<std::string_view, 201> file_extensions = {"adoc",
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
constexpr std::array<std::string_view, 36> nonverbose_filtered_extensions = {
    "arrow", "avi",  "bz2",  "db",   "doc",   "eot",    "exe",     "gif", "gz",
    "ico",   "jld2", "jpeg", "jpg",  "lock",  "mkv",    "mov",     "mp3", "mp4",
    "otf",   "pdf",  "png",  "ppt",  "pptx",  "sqlite", "sqlite3", "tar", "tgz",
    "ttf",   "wav",  "webm", "woff", "woff2", "xls",    "xlsx",    "xz",  "zip"};

// Folder names a walk never enters.
constexpr std::array<std::string_view, 13> filtered_folders = {
    ".git",         ".idea",      ".vscode",    "__pycache__", "quern_executable",
    "archive",      "archived",   "benchmarks", "build",       "conversations",
    "node_modules", "playground", "test_cases"};

// Path endings of filtered files that are never worth a warning.
constexpr std::array<std::string_view, 8> ignored_file_patterns = {
    ".log",          "config.ini",        "secrets.yaml", "manifest.toml",
    "Manifest.toml", "package-lock.json", ".quernignore", ".env"};

// Extension (with its dot) → how a comment is written in such files.
constexpr std::array<std::pair<std::string_view, CommentSyntax>, 19> comment_map = {{
    {".jl", {"#", ""}},        {".py", {"#", ""}},     {".sh", {"#", ""}},
    {".bash", {"#", ""}},      {".zsh", {"#", ""}},    {".r", {"#", ""}},
    {".rb", {"#", ""}},        {".js", {"//", ""}},    {".ts", {"//", ""}},
    {".cpp", {"//", ""}},      {".c", {"//", ""}},     {".java", {"//", ""}},
    {".cs", {"//", ""}},       {".php", {"//", ""}},   {".go", {"//", ""}},
    {".rust", {"//", ""}},     {".swift", {"//", ""}}, {".html", {"<!--", "-->"}},
    {".xml", {"<!--", "-->"}},
}};

template <std::size_t N>
constexpr bool all_filled(const std::array<std::string_view, N>& table) {
  for (auto s : table)
    if (s.empty()) return false;
  return true;
}
// std::array pads a short initialiser with empty entries; make a missing one a build error.
static_assert(all_filled(project_files));
static_assert(all_filled(file_extensions));
static_assert(all_filled(nonverbose_filtered_extensions));
static_assert(all_filled(filtered_folders));
static_assert(all_filled(ignored_file_patterns));

}  // namespace

constinit const std::span<const std::string_view> PROJECT_FILES = project_files;
constinit const std::span<const std::string_view> FILE_EXTENSIONS = file_extensions;
constinit const std::span<const std::string_view> NONVERBOSE_FILTERED_EXTENSIONS =
    nonverbose_filtered_extensions;
constinit const std::span<const std::string_view> FILTERED_FOLDERS = filtered_folders;
constinit const std::span<const std::string_view> IGNORED_FILE_PATTERNS = ignored_file_patterns;

const CommentSyntax* find_comment_syntax(std::string_view extension) {
  for (const auto& [ext, syntax] : comment_map)
    if (ext == extension) return &syntax;
  return nullptr;
}

}  // namespace corvane
