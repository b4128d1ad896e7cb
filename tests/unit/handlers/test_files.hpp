#pragma once
// Small file helpers for the handler tests: a temporary folder per test, whole-file reads and
// writes, ZIP archives read and written with libzip.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str(const std::string& name = {}) const {
    return name.empty() ? path_.string() : (path_ / name).string();
  }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries_of(const fs::path& dir);

// Every member of an archive: name -> uncompressed bytes; and the names in archive order.
std::map<std::string, std::string> zip_members(const fs::path& path);
std::vector<std::string> zip_names(const fs::path& path);
// A new deflate archive with these members in this order.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members);

// Copy of a fixture of tests/data/office into `dir`.
fs::path copy_office_fixture(const std::string& name, const fs::path& dir);

// Runs a shell command, returning its exit status (-1 when it could not run).
int run_command(const std::string& command);
bool have_command(const std::string& name);

}  // namespace corvane::testing
