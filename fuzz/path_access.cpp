// Paths as the agent writes them, tested against a workspace folder and resolved, inside a fixed
// tree with links that lead out, back in, nowhere and in a circle. A path the access test allows
// must lie inside the workspace once the file system has resolved it.
#include "workspace/path_access.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "handlers/path_resolution.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string workspace;
  std::string real_workspace;
  std::string other;
};

const Tree& tree() {
  static const Tree t = [] {
    const fs::path root = fs::path(corvane::fuzz::prepare_process()) / "tree";
    fs::create_directories(root / "ws/sub/deep");
    fs::create_directories(root / "outside");
    fs::create_directories(root / "other/ws");
    std::ofstream(root / "ws/a.txt") << "a";
    std::ofstream(root / "ws/sub/b.txt") << "b";
    std::ofstream(root / "outside/secret.txt") << "s";
    fs::create_directory_symlink("../outside", root / "ws/out");
    fs::create_directory_symlink("sub", root / "ws/in");
    fs::create_symlink("../outside/new.txt", root / "ws/dangling");
    fs::create_symlink("loop2", root / "ws/loop1");
    fs::create_symlink("loop1", root / "ws/loop2");
    fs::create_directory_symlink("ws", root / "ws-link");
    // Relative paths are taken against the current folder: the tree's root.
    if (::chdir(root.c_str()) != 0) std::abort();
    return Tree{(root / "ws").string(), fs::canonical(root / "ws").string(),
                (root / "other/ws").string()};
  }();
  return t;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const Tree& t = tree();
  const std::string path(fuzz::as_text(data, size));
  if (path.find('\0') != std::string::npos) return 0;  // no file system call can take one
  const std::vector<std::string> workspaces{t.workspace, t.other};
  if (is_path_allowed(path, {t.workspace})) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(path), ec);
    if (!ec && !inside(real, t.real_workspace)) std::abort();
  }
  (void)is_path_allowed(path, workspaces);
  if (auto found = find_file_in_workspaces(path, workspaces, t.workspace)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*found, ec))) std::abort();
  }
  (void)resolve_file_path(path, t.workspace, workspaces);
  (void)get_parent_directory_if_needed(path, t.workspace, workspaces);
  (void)parent_path_text(path);
  (void)join_path(t.workspace, path);
  return 0;
}
