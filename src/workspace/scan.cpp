#include "workspace/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <exception>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/worker_pools.hpp"
#include "workspace/file_filter.hpp"
#include "workspace/path_access.hpp"

namespace corvane {

namespace {

// Folders deeper than this give their handle back after listing, so a deep tree cannot use up
// the process's descriptors; their children are opened relative to the deepest held ancestor.
constexpr std::size_t kHeldFolderHandles = 48;

class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

enum class Kind : unsigned char { File, Folder, LinkedFolder };

struct Entry {
  std::uint32_t name_offset;
  std::uint32_t name_size;
  Kind kind;
  bool link;  // a symbolic link (to a folder, a file or nowhere)
  dev_t dev;  // LinkedFolder only: where the link leads
  ino_t ino;
};

// One listing at a time, its names packed into one buffer that is reused from folder to folder.
class FolderLister {
 public:
  // Lists the folder behind `fd` (which stays open). False when it cannot be listed.
  bool list(int fd) {
    names_.clear();
    entries_.clear();
#if defined(__linux__)
    buffer_.resize(64 * 1024);
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (ssize_t pos = 0; pos < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buffer_.data() + pos);
        pos += d->d_reclen;
        add(fd, d->d_name, d->d_type);
      }
    }
    return true;
#else
    int copy = ::dup(fd);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      ::close(copy);
      return false;
    }
    errno = 0;
    while (dirent* d = ::readdir(dir)) add(fd, d->d_name, d->d_type);
    bool ok = errno == 0;
    ::closedir(dir);
    return ok;
#endif
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view name(const Entry& e) const {
    return {names_.data() + e.name_offset, e.name_size};
  }

 private:
  void add(int fd, const char* name, unsigned char type) {
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
    Entry e{static_cast<std::uint32_t>(names_.size()),
            static_cast<std::uint32_t>(std::strlen(name)),
            Kind::File,
            false,
            0,
            0};
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      e.kind = Kind::Folder;
    } else if (type == DT_LNK) {
      e.link = true;
      // A link counts as a folder when it leads to one; broken links are files.
      if (::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        e.kind = Kind::LinkedFolder;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
      }
    }
    names_.append(name, e.name_size);
    entries_.push_back(e);
  }

  std::vector<char> buffer_;
  std::string names_;
  std::vector<Entry> entries_;
};

class Walker {
 public:
  Walker(const std::string& top, const ScanOptions& options) : top_(top), stop_(options.stop) {
    for (const auto& folder : options.inside) {
      if (auto resolved = resolve_links(abspath(folder))) inside_.push_back(std::move(*resolved));
    }
    checks_inside_ = !options.inside.empty();
  }

  ScanResult run() {
    FileHandle fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {};
    frames_.push_back(Frame{std::move(fd), top_, st.st_dev, st.st_ino});
    visit(0);

    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == frame.subfolders.size() || stopped()) {
        frames_.pop_back();
        continue;
      }
      const auto [name, linked] = frame.subfolders[frame.next++];
      chain_.resize(frame.chain_size);
      std::string path = join(frame.path, name);
      FileHandle child = open_child(frames_.size() - 1, name, linked);
      if (child.get() < 0 || ::fstat(child.get(), &st) != 0) continue;  // unreadable: skipped
      if (on_walk_path(st.st_dev, st.st_ino)) continue;  // e.g. a bind mount of an ancestor
      frames_.push_back(Frame{std::move(child), std::move(path), st.st_dev, st.st_ino});
      visit(frames_.size() - 1);
      if (frames_.size() > kHeldFolderHandles) frames_.back().fd.reset();
    }

    if (!possibly_important_.empty()) {
      std::string joined;
      for (const auto& p : possibly_important_) {
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      log::get("corvane-edge")->warn("Filtered files might be important: {}", joined);
    }
    result_.ignore_files = std::move(cache_.patterns_by_dir);
    return std::move(result_);
  }

 private:
  struct Frame {
    FileHandle fd;  // closed for frames beyond kHeldFolderHandles
    std::string path;
    dev_t dev;
    ino_t ino;
    std::size_t chain_size = 0;  // ignore files in force inside this folder
    std::vector<std::pair<std::string, bool>> subfolders{};  // (name, through a link) to enter
    std::size_t next = 0;
  };

  // An ignore file in force and where the path relative to its folder starts.
  struct Link {
    const GitIgnoreFile* file;
    std::size_t base;
  };

  static std::string join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
  }

  static std::size_t prefix_size(const std::string& folder) {
    return folder.size() + (!folder.empty() && folder.back() != '/' ? 1 : 0);
  }

  bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  // The access test for a link met in a folder that leads inside (only links can lead out).
  bool leads_inside(const Entry& e, const std::string& path) const {
    if (!checks_inside_ || !e.link) return true;
    return leads_into(abspath(path), inside_);
  }

  bool on_walk_path(dev_t dev, ino_t ino) const {
    for (const auto& f : frames_)
      if (f.dev == dev && f.ino == ino) return true;
    return false;
  }

  FileHandle open_child(std::size_t parent, std::string_view name, bool linked) const {
    // Links found as links are followed; a folder that turned into a link meanwhile is not.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (linked ? 0 : O_NOFOLLOW);
    std::size_t anchor = parent;
    while (frames_[anchor].fd.get() < 0) --anchor;
    std::string relative;
    if (anchor != parent) {
      relative = frames_[parent].path.substr(prefix_size(frames_[anchor].path));
      relative += '/';
    }
    relative += name;
    return FileHandle(::openat(frames_[anchor].fd.get(), relative.c_str(), flags));
  }

  bool ignored(std::string_view path) const {
    for (const auto& link : chain_)
      if (link.file->ignores(path.substr(link.base))) return true;
    return false;
  }

  void load_ignore_files(Frame& frame) {
    bool present[IGNORE_FILES.size()] = {};
    for (const auto& e : lister_.entries()) {
      if (e.kind != Kind::File) continue;
      auto name = lister_.name(e);
      for (std::size_t i = 0; i < IGNORE_FILES.size(); ++i)
        if (name == IGNORE_FILES[i]) present[i] = true;
    }
    std::vector<GitIgnorePattern> patterns;
    for (std::size_t i = 0; i < IGNORE_FILES.size(); ++i) {
      if (!present[i]) continue;
      std::string name(IGNORE_FILES[i]);
      if (auto text = read_ignore_file_at(frame.fd.get(), name.c_str(), join(frame.path, name))) {
        auto more = parse_ignore_text(*text);
        std::move(more.begin(), more.end(), std::back_inserter(patterns));
      }
    }
    if (patterns.empty()) return;
    auto file = make_ignore_file(frame.path, std::move(patterns));
    chain_.push_back(Link{file.get(), prefix_size(frame.path)});
    cache_.patterns_by_dir.emplace(frame.path, std::move(file));
  }

  // Lists one folder, reads its ignore files and sorts its entries; the folders still to enter
  // go to its frame.
  void visit(std::size_t index) {
    Frame& frame = frames_[index];
    if (!lister_.list(frame.fd.get())) {
      frame.chain_size = chain_.size();
      return;
    }
    load_ignore_files(frame);
    frame.chain_size = chain_.size();

    path_ = frame.path;
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    const std::size_t prefix = path_.size();

    for (const auto& e : lister_.entries()) {
      if (e.kind != Kind::File) continue;
      auto name = lister_.name(e);
      path_.resize(prefix);
      path_ += name;
      if (!leads_inside(e, path_)) continue;
      // (Leaves the lower-cased name in lower_ for the warning below.)
      if (is_project_name(name, lower_) && !ignored(path_)) {
        result_.project_files.push_back(path_);
        continue;
      }
      result_.filtered_files.push_back(path_);
      auto dot = lower_.rfind('.');
      if (dot == std::string::npos) continue;
      std::string_view ext = std::string_view(lower_).substr(dot + 1);
      if (!ext.empty() && !is_project_extension(ext) && !is_nonverbose_extension(ext) &&
          !ignore_file(path_, IGNORED_FILE_PATTERNS))
        possibly_important_.push_back(path_);
    }

    for (const auto& e : lister_.entries()) {
      if (e.kind == Kind::File) continue;
      // A link back to this folder or one above it would make the walk endless: not entered,
      // not reported.
      if (e.kind == Kind::LinkedFolder && on_walk_path(e.dev, e.ino)) continue;
      auto name = lister_.name(e);
      path_.resize(prefix);
      path_ += name;
      if (!leads_inside(e, path_)) continue;
      if (is_filtered_folder_name(name) || ignored(path_)) {
        result_.filtered_folders.push_back(path_);
        continue;
      }
      frame.subfolders.emplace_back(std::string(name), e.kind == Kind::LinkedFolder);
    }
  }

  const std::string& top_;
  const std::atomic<bool>* stop_;
  bool checks_inside_ = false;
  std::vector<std::string> inside_;  // resolved
  std::vector<Frame> frames_;
  std::vector<Link> chain_;
  GitIgnoreCache cache_;  // owns the ignore files `chain_` points to
  FolderLister lister_;
  std::string path_;
  std::string lower_;
  std::vector<std::string> possibly_important_;
  ScanResult result_;
};

template <typename CompletionToken>
auto async_scan(std::string path, std::vector<std::string> inside, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::exception_ptr, ScanResult)>(
      [](auto handler, std::string path, std::vector<std::string> inside) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([stop](asio::cancellation_type) { stop->store(true); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(worker_executor(WorkerPool::scan),
                   [handler = std::move(handler), work = std::move(work), path = std::move(path),
                    inside = std::move(inside), stop]() mutable {
                     std::exception_ptr error;
                     ScanResult result;
                     try {
                       ScanOptions options;
                       options.stop = stop.get();
                       options.inside = std::move(inside);
                       result = get_filtered_files_and_folders(path, options);
                       if (stop->load())
                         error = std::make_exception_ptr(
                             boost::system::system_error(asio::error::operation_aborted));
                     } catch (...) {
                       error = std::current_exception();
                     }
                     auto ex = work.get_executor();
                     // Held until post has returned: the caller's loop may otherwise run out of
                     // work and be destroyed while post is still waking it.
                     auto posting = asio::make_work_guard(ex);
                     asio::post(ex, [handler = std::move(handler), work = std::move(work), error,
                                     result = std::move(result)]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(error, std::move(result));
                     });
                   });
      },
      token, std::move(path), std::move(inside));
}

}  // namespace

ScanResult get_filtered_files_and_folders(const std::string& path) {
  return Walker(path, ScanOptions{}).run();
}

ScanResult get_filtered_files_and_folders(const std::string& path, const std::atomic<bool>& stop) {
  ScanOptions options;
  options.stop = &stop;
  return Walker(path, options).run();
}

ScanResult get_filtered_files_and_folders(const std::string& path, const ScanOptions& options) {
  return Walker(path, options).run();
}

ScanResult scan_workspace(const std::string& workspace_dir) {
  ScanOptions options;
  options.inside = {workspace_dir};
  return get_filtered_files_and_folders(workspace_dir, options);
}

Task<ScanResult> scan_async(std::string path, std::vector<std::string> inside) {
  co_return co_await async_scan(std::move(path), std::move(inside), asio::use_awaitable);
}

}  // namespace corvane
