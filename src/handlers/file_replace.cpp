#include "handlers/file_replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/file_attributes.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

SaveStepHook& hook() {
  static SaveStepHook h;
  return h;
}

[[noreturn]] void fail_errno(std::string_view what, const std::string& path) {
  int e = errno;
  throw std::runtime_error(fmt::format("{} '{}': {}", what, path, std::strerror(e)));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes, reporting a failure (a delayed write error shows here).
  void close(const std::string& path) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) fail_errno("Cannot close", path);
  }

 private:
  int fd_;
};

// A new file of ours: removed when it goes out of scope, unless it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates `path` exclusively; false (errno set) when it cannot.
  bool create(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    fd_.reset(fd);
    path_ = path;
    return true;
  }

  // Takes charge of a file someone else wrote at `path` (removed from now on), and opens it.
  void adopt(const std::string& path) {
    path_ = path;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd_.get() < 0) fail_errno("Cannot open temporary file", path);
  }

  // Only names it: removed on scope exit even when nothing was created there yet.
  void expect(const std::string& path) { path_ = path; }

  void close() { fd_.close(path_); }
  void release() { path_.clear(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  Descriptor fd_;
  std::string path_;
};

std::string hidden_name(const fs::path& folder, const std::string& file_name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return (folder / fmt::format(".{}.{:016x}.tmp", file_name, rng())).string();
}

std::string folder_of(const std::string& target) {
  std::string dir = fs::path(target).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Whether we may add and rename entries in the target's folder.
bool folder_writable(const std::string& target) {
  return ::faccessat(AT_FDCWD, folder_of(target).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A rename would give the other names of the file the old content.
bool has_other_links(const struct stat& old) { return old.st_nlink > 1; }

void write_all_at(int fd, std::string_view bytes, std::uint64_t offset, std::string_view what,
                  const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(what, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// Reads up to `size` bytes from `offset`; fewer only at the end of the file.
std::string_view read_at(int fd, std::uint64_t offset, std::size_t size, std::string& buffer,
                         const std::string& path) {
  buffer.resize(size);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot read", path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), got);
}

// What a save writes: bytes in memory, or the content of an open file.
struct Content {
  std::string_view bytes;
  int fd = -1;
  std::uint64_t size = 0;
  std::string path;  // of `fd`, for messages

  static Content of(std::string_view bytes) { return Content{bytes, -1, bytes.size(), {}}; }
  std::string_view chunk(std::uint64_t offset, std::string& buffer) const {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
    if (fd < 0) return bytes.substr(static_cast<std::size_t>(offset), n);
    return read_at(fd, offset, n, buffer, path);
  }
};

// Gives the new file what the old one had; false when it cannot be made the same.
bool take_over(const TempFile& temp, const std::string& target, const struct stat& old) {
  save_step("set owner");
  struct stat now {};
  if (::fstat(temp.fd(), &now) != 0) fail_errno("Cannot read", temp.path());
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(temp.fd(), old.st_uid, old.st_gid) != 0)
    return false;  // another user's file, or a group we are not in
  save_step("copy attributes");
  if (!platform::copy_extended_attributes(target, temp.fd())) return false;
  // After the owner (which may clear set-id bits) and the ACL (whose mask is the group bits).
  save_step("set permissions");
  if (::fchmod(temp.fd(), old.st_mode & 07777) != 0)
    fail_errno("Cannot set permissions of", temp.path());
  return true;
}

// Makes the rename itself durable; a folder that cannot be synced does not fail the save.
void sync_folder(const std::string& target) {
  int fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void rename_into_place(TempFile& temp, const std::string& target) {
  save_step("flush temporary file");
  if (::fsync(temp.fd()) != 0) fail_errno("Cannot flush temporary file", temp.path());
  temp.close();
  save_step("rename over target");
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    fail_errno("Cannot move temporary file over", target);
  temp.release();
  sync_folder(target);
}

// Writes the old bytes back after a failed in-place write; false when that failed too.
bool write_back(int fd, const std::string& old, const std::string& target) {
  try {
    for (std::uint64_t at = 0; at < old.size(); at += kChunk)
      write_all_at(fd, std::string_view(old).substr(at, kChunk), at, "Cannot restore", target);
    return ::ftruncate(fd, static_cast<off_t>(old.size())) == 0 && ::fsync(fd) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes `content` into the file itself: the file keeps its inode, so its other links, owner
// and attributes stay as they were.
void write_in_place(const std::string& target, const Content& content) {
  save_step("open target");
  Descriptor fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  const bool readable = fd.get() >= 0;
  if (!readable && errno == EACCES)
    fd.reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) fail_errno("Cannot open for writing", target);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("Cannot read", target);
  const auto old_size = static_cast<std::uint64_t>(st.st_size);

  std::optional<std::string> old;
  if (readable && old_size <= MAX_IN_PLACE_UNDO_BYTES) {
    std::string buffer;
    old = std::string(read_at(fd.get(), 0, static_cast<std::size_t>(old_size), buffer, target));
  }
  if (content.size > old_size) {
    // A full disk then fails here, before a byte of the file has changed.
    save_step("reserve space");
    if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
      fail_errno("Cannot reserve space for", target);
  }
  bool changed = false;
  try {
    std::string buffer;
    for (std::uint64_t at = 0; at < content.size; at += kChunk) {
      save_step("write target");
      std::string_view piece = content.chunk(at, buffer);
      changed = true;
      write_all_at(fd.get(), piece, at, "Cannot write", target);
    }
    save_step("truncate target");
    changed = true;
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size)) != 0)
      fail_errno("Cannot truncate", target);
    save_step("flush target");
    if (::fsync(fd.get()) != 0) fail_errno("Cannot flush", target);
    fd.close(target);
  } catch (const std::exception& e) {
    if (!changed) throw;
    if (old && write_back(fd.get(), *old, target)) throw;
    throw std::runtime_error(
        fmt::format("{} (the file could not be restored and may be partly written)", e.what()));
  }
}

struct stat existing_file(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) fail_errno("Cannot read", target);
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error(fmt::format("Not a regular file: '{}'", target));
  return st;
}

}  // namespace

ScopedSaveStepHook::ScopedSaveStepHook(SaveStepHook h) {
  if (hook()) throw std::logic_error("a save step hook is already installed");
  hook() = std::move(h);
}

ScopedSaveStepHook::~ScopedSaveStepHook() { hook() = nullptr; }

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

void save_file_contents(const std::string& target, std::string_view bytes) {
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode))
    throw std::runtime_error(fmt::format("Not a regular file: '{}'", target));
  if (replacing && (has_other_links(old) || !folder_writable(target))) {
    write_in_place(target, Content::of(bytes));
    return;
  }

  TempFile temp;
  save_step("create temporary file");
  const fs::path t(target);
  bool created = false;
  for (int attempt = 0; attempt < 16 && !created; ++attempt) {
    created = temp.create(hidden_name(t.parent_path(), t.filename().string()));
    if (!created && errno != EEXIST) break;
  }
  if (!created) {
    if (replacing && (errno == EACCES || errno == EPERM)) {
      write_in_place(target, Content::of(bytes));
      return;
    }
    fail_errno("Cannot create a temporary file beside", target);
  }
  save_step("write temporary file");
  write_all_at(temp.fd(), bytes, 0, "Cannot write temporary file", temp.path());
  if (replacing && !take_over(temp, target, old)) {
    write_in_place(target, Content::of(bytes));
    return;  // (the temporary file goes with `temp`)
  }
  rename_into_place(temp, target);
}

void save_built_file(const std::string& target, const std::string& temp_path,
                     const std::function<void(const std::string& path)>& build) {
  const struct stat old = existing_file(target);
  const bool in_place = has_other_links(old) || !folder_writable(target);
  std::string where = temp_path;
  if (in_place && !folder_writable(target)) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    where = hidden_name(tmp, fs::path(target).filename().string());
  }

  TempFile temp;
  std::error_code ec;
  auto status = fs::symlink_status(where, ec);
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove(where, ec);  // a stale one
  temp.expect(where);
  build(where);
  temp.adopt(where);
  if (!in_place && take_over(temp, target, old)) {
    rename_into_place(temp, target);
    return;
  }
  struct stat built {};
  if (::fstat(temp.fd(), &built) != 0) fail_errno("Cannot read", where);
  write_in_place(target, Content{{}, temp.fd(), static_cast<std::uint64_t>(built.st_size), where});
}

}  // namespace corvane
