#include "handlers/file_replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

namespace corvane {

namespace fs = std::filesystem;

namespace {

SaveStepHook& hook() {
  static SaveStepHook h;
  return h;
}

[[noreturn]] void fail_errno(std::string_view what, const std::string& path) {
  int e = errno;
  throw std::runtime_error(fmt::format("{} '{}': {}", what, path, std::strerror(e)));
}

// Closes the descriptor and removes the temporary file unless the rename has happened.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates `path` exclusively; false when it exists already.
  bool create(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) {
      if (errno == EEXIST) return false;
      fail_errno("Cannot create temporary file", path);
    }
    path_ = path;
    return true;
  }

  void close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail_errno("Cannot close temporary file", path_);
  }

  void release() { path_.clear(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::string fresh_temp_name(const std::string& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path t(target);
  return (t.parent_path() / fmt::format(".{}.{:016x}.tmp", t.filename().string(), rng())).string();
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot write temporary file", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Makes the rename itself durable; a folder that cannot be synced does not fail the save.
void sync_parent(const std::string& target) {
  std::string dir = fs::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void set_save_step_hook(SaveStepHook h) { hook() = std::move(h); }

void save_step(std::string_view step) {
  if (hook()) hook()(step);
}

std::string final_target(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) throw std::runtime_error(fmt::format("Cannot resolve '{}': {}", path, ec.message()));
  return real.string();
}

void replace_file_contents(const std::string& target, std::string_view bytes,
                           const std::string& temp_path) {
  // The mode of the file being replaced, if there is one.
  struct stat st {};
  bool replacing = ::stat(target.c_str(), &st) == 0;
  if (replacing && !S_ISREG(st.st_mode))
    throw std::runtime_error(fmt::format("Not a regular file: '{}'", target));

  TempFile temp;
  save_step("create temporary file");
  if (!temp_path.empty()) {
    std::error_code ec;
    auto status = fs::symlink_status(temp_path, ec);
    if (fs::exists(status) && !fs::is_directory(status)) fs::remove(temp_path, ec);
    if (!temp.create(temp_path)) fail_errno("Cannot create temporary file", temp_path);
  } else {
    bool created = false;
    for (int attempt = 0; attempt < 16 && !created; ++attempt)
      created = temp.create(fresh_temp_name(target));
    if (!created) throw std::runtime_error("Cannot find a free temporary file name");
  }

  if (replacing) {
    save_step("set permissions");
    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0)
      fail_errno("Cannot set permissions of", temp.path());
  }
  save_step("write temporary file");
  write_all(temp.fd(), bytes, temp.path());
  save_step("flush temporary file");
  if (::fsync(temp.fd()) != 0) fail_errno("Cannot flush temporary file", temp.path());
  temp.close();
  save_step("rename over target");
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    fail_errno("Cannot move temporary file over", target);
  temp.release();
  sync_parent(target);
}

}  // namespace corvane
