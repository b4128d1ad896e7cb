#include "test_files.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_to_completion.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane::testing {

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

zip_t* open_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) throw std::runtime_error("cannot open archive " + path.string());
  return z;
}

}  // namespace

std::vector<std::string> zip_names(const fs::path& path) {
  zip_t* z = open_zip(path);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
    names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_discard(z);
  return names;
}

std::map<std::string, std::string> zip_members(const fs::path& path) {
  zip_t* z = open_zip(path);
  std::map<std::string, std::string> members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f || zip_fread(f, data.data(), data.size()) != static_cast<zip_int64_t>(data.size()))
      throw std::runtime_error("cannot read member " + std::string(st.name));
    zip_fclose(f);
    members[st.name] = data;
  }
  zip_discard(z);
  return members;
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members, bool stored) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create archive " + path.string());
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i),
                             stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write archive " + path.string());
}

StoredMember stored_member(const fs::path& path, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) throw std::runtime_error("cannot open archive " + path.string());
  StoredMember out;
  zip_stat_t st;
  zip_stat_init(&st);
  zip_file_t* f = nullptr;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) f = zip_fopen_index(z, st.index, ZIP_FL_COMPRESSED);
  if (!f) {
    zip_discard(z);
    throw std::runtime_error("no member " + name + " in " + path.string());
  }
  out.declared_size = st.size;
  out.crc = st.crc;
  out.method = st.comp_method;
  char buf[65536];
  for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;)
    out.raw.append(buf, static_cast<std::size_t>(n));
  zip_fclose(f);
  zip_discard(z);
  return out;
}

fs::path copy_office_fixture(const std::string& name, const fs::path& dir) {
  fs::path to = dir / name;
  fs::copy_file(fs::path(CORVANE_TEST_DATA_DIR) / "office" / name, to,
                fs::copy_options::overwrite_existing);
  return to;
}

int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_command(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

void run_handler(Task<> task) {
  asio::io_context io;
  std::exception_ptr failure;
  try {
    run_to_completion(io, std::move(task), std::chrono::seconds(60));
  } catch (...) {
    failure = std::current_exception();
  }
  // A file read starts the sync of its workspace, which runs until it is stopped.
  try {
    run_to_completion(io, stop_all_syncs(), std::chrono::seconds(60));
  } catch (...) {
  }
  LoopScope scope(io.get_executor());
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
}

HomeOverride::HomeOverride(const std::string& home) {
  if (const char* h = std::getenv("HOME")) {
    had_ = true;
    saved_ = h;
  }
  ::setenv("HOME", home.c_str(), 1);
}

HomeOverride::~HomeOverride() {
  if (had_)
    ::setenv("HOME", saved_.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace corvane::testing
