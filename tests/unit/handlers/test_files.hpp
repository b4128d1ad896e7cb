#pragma once
// Small file helpers for the handler tests: whole-file reads and writes, ZIP archives read and
// written with libzip, running a handler task, a HOME override.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/loop.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries_of(const fs::path& dir);

// Every member of an archive: name -> uncompressed bytes; and the names in archive order.
std::map<std::string, std::string> zip_members(const fs::path& path);
std::vector<std::string> zip_names(const fs::path& path);
// A new archive with these members in this order, deflated (or stored, uncompressed).
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members,
               bool stored = false);

// A member as the archive holds it: its bytes as stored (compressed), the uncompressed size it
// declares, its CRC and compression method.
struct StoredMember {
  std::string raw;
  std::uint64_t declared_size = 0;
  std::uint32_t crc = 0;
  int method = 0;
  bool operator==(const StoredMember&) const = default;
};
StoredMember stored_member(const fs::path& path, const std::string& name);

// Copy of a fixture of tests/data/office into `dir`.
fs::path copy_office_fixture(const std::string& name, const fs::path& dir);

// Runs a shell command, returning its exit status (-1 when it could not run).
int run_command(const std::string& command);
bool have_command(const std::string& name);

// Runs one handler task to its end on a loop of its own; throws what the task throws, or when it
// does not end within a generous bound.
void run_handler(Task<> task);

// Points HOME somewhere else for as long as the object lives.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home);
  ~HomeOverride();
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace corvane::testing
