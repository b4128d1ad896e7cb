#pragma once
// The shared temporary folder with what the workspace tests add: paths as text, links, and a
// scoped change of the current folder.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace corvane::testing {

class TempTree {
 public:
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  void write(const std::string& rel, const std::string& content = "x") const {
    dir_.write(rel, content);
  }
  void mkdir(const std::string& rel) const { dir_.mkdir(rel); }
  void link(const std::string& target, const std::string& rel) const {
    auto p = std::filesystem::path(path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  TempDir dir_;
  std::string root_ = dir_.path().string();
};

// Runs with the current folder set to `dir`, restored afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace corvane::testing
