#pragma once
// A fresh folder under the system's temporary folder, removed with its content when the object
// goes. Owned by one test; not thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The absolute path of `relpath` inside the folder.
  std::filesystem::path operator/(const std::filesystem::path& relpath) const {
    return path_ / relpath;
  }
  // Writes `content` (bytes as given) to `relpath`, creating parent folders; returns the path.
  std::filesystem::path write(const std::filesystem::path& relpath, std::string_view content) const;
  // Creates `relpath` and its parents; returns the path.
  std::filesystem::path mkdir(const std::filesystem::path& relpath) const;
  // The whole content of `relpath`; throws when it cannot be read.
  std::string read(const std::filesystem::path& relpath) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
