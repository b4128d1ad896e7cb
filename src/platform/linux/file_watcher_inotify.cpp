// The file watcher on inotify: one watch per folder, added as folders appear. Driven by the loop
// that awaits `next` (the inotify descriptor is waited on like a socket); folder walks run on a
// worker thread so that a large new tree does not stall that loop.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/run_on.hpp"
#include "core/worker_pools.hpp"
#include "platform/file_watcher.hpp"

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Links below the root are not followed (a link to a folder elsewhere is not ours to watch); the
// root itself may be reached through one, as home folders and /tmp are on some systems.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                    IN_EXCL_UNLINK;
constexpr std::uint32_t kWatchMask = kRootMask | IN_DONT_FOLLOW;

auto logger() { return log::get("corvane-edge-sync"); }

template <typename F>
auto on_walker(F f) -> Task<std::invoke_result_t<F&>> {
  return run_on(worker_executor(WorkerPool::watch_walk), std::move(f));
}

std::string read_proc_value(const char* path) {
  std::ifstream in(path);
  std::string v;
  if (in >> v) return v;
  return "unknown";
}

// What one walk of a folder tree found; built on the worker, merged on the loop.
struct TreeWatch {
  std::vector<std::pair<int, std::string>> watches;  // wd -> folder
  std::vector<std::string> files;                    // when asked for
  bool limit_reached = false;
};

// Watches `top` and every folder below it (links to folders are not followed, except `top`
// itself when it is the watcher's root). With `list_files`, also lists the files met, which the
// caller reports as added: files created in a new folder before its watch existed raise no event
// of their own.
TreeWatch watch_tree(int fd, const std::string& top, bool is_root, bool list_files,
                     const std::function<bool(const std::string&)>& skip,
                     std::size_t watch_budget) {
  TreeWatch out;
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (dir != top && skip && skip(dir)) continue;
    if (out.watches.size() >= watch_budget) {
      out.limit_reached = true;
      break;
    }
    int wd = inotify_add_watch(fd, dir.c_str(), is_root && dir == top ? kRootMask : kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        out.limit_reached = true;
        break;
      }
      continue;  // gone already, not a folder, or not readable
    }
    out.watches.emplace_back(wd, dir);
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR)
        stack.push_back(std::move(path));
      else if (list_files)
        out.files.push_back(std::move(path));
    }
    closedir(d);
  }
  return out;
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(Executor ex, std::string root, FileWatcherOptions options, int fd)
      : root_(std::move(root)),
        options_(std::move(options)),
        grouper_(options_.quiet, options_.max_collect),
        timer_(ex) {
    if (fd >= 0) {
      fd_.emplace(ex, fd);
    } else {
      enter_fallback(Clock::now());
    }
  }

  ~InotifyWatcher() override {
    if (fd_) {
      boost::system::error_code ec;
      fd_->close(ec);
    }
  }

  // The first walk; run once before the watcher is handed out.
  Task<> watch_root() {
    if (!fd_) co_return;
    co_await add_tree(root_, false);
    if (watches_.empty() && !fallback_) throw Error(fmt::format("Cannot watch folder: {}", root_));
    root_wd_ = -1;
    for (const auto& [wd, dir] : watches_)
      if (dir == root_) root_wd_ = wd;
  }

  Task<ChangeSet> next(std::chrono::milliseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    const auto give_up = Clock::now() + timeout;
    for (;;) {
      if (root_gone_) throw Error(fmt::format("The watched folder is gone: {}", root_));
      auto now = Clock::now();
      if (fallback_ && now >= next_rescan_) {
        grouper_.mark_rescan(now);
        next_rescan_ = now + options_.rescan_interval;
      }
      if (grouper_.ready(now)) {
        ChangeSet set = grouper_.take();
        // Folders created while events were lost have no watch yet.
        if (set.rescan && fd_ && !fallback_) co_await add_tree(root_, false);
        co_return set;
      }
      if (grouper_.empty() && now >= give_up) co_return ChangeSet{};
      auto wake = grouper_.due().value_or(give_up);
      if (fallback_) wake = std::min(wake, next_rescan_);
      timer_.expires_at(wake);
      if (!fd_) {
        co_await timer_.async_wait(asio::use_awaitable);
        continue;
      }
      auto woke =
          co_await (fd_->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                    timer_.async_wait(asio::use_awaitable));
      if (woke.index() == 0) co_await drain();
    }
  }

 private:
  // Reads what the descriptor holds, handing each event to `fn`.
  template <typename F>
  void read_events(F&& fn) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_->native_handle(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more for now
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        fn(*ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  Task<> drain() {
    std::vector<std::string> new_dirs;
    const auto now = Clock::now();
    read_events([&](const inotify_event& ev) { handle(ev, now, new_dirs); });
    for (auto& dir : new_dirs) co_await add_tree(dir, true);
  }

  void handle(const inotify_event& ev, Clock::time_point now, std::vector<std::string>& new_dirs) {
    if (ev.mask & IN_Q_OVERFLOW) {
      logger()->warn("File events were lost (the kernel's queue overflowed) under {}", root_);
      grouper_.mark_rescan(now);
      return;
    }
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) return;
    const std::string dir = it->second;
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      if (ev.wd == root_wd_) root_gone_ = true;
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') {
      if (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) root_gone_ = true;
      return;
    }
    std::string path = dir == "/" ? "/" + std::string(ev.name) : dir + "/" + ev.name;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        new_dirs.push_back(std::move(path));
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // The caller knows which of its files lay below.
        if (ev.mask & IN_MOVED_FROM) unwatch_below(path);
        grouper_.add(ChangeKind::deleted, path, now);
      }
      return;
    }
    if (ev.mask & (IN_CREATE | IN_MOVED_TO))
      grouper_.add(ChangeKind::added, path, now);
    else if (ev.mask & IN_MODIFY)
      grouper_.add(ChangeKind::modified, path, now);
    else if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
      grouper_.add(ChangeKind::deleted, path, now);
  }

  Task<> add_tree(const std::string& top, bool report_files) {
    if (fallback_) {
      // Unwatched folders are covered by the periodic rescan.
      co_return;
    }
    const int fd = fd_->native_handle();
    std::size_t budget = static_cast<std::size_t>(-1);
    if (options_.max_watches) {
      budget = options_.max_watches > watches_.size() ? options_.max_watches - watches_.size() : 0;
    }
    auto skip = options_.skip_folder;
    auto walk = [fd, top, is_root = top == root_, report_files, skip, budget] {
      return watch_tree(fd, top, is_root, report_files, skip, budget);
    };
    TreeWatch found = co_await on_walker(std::move(walk));
    const auto now = Clock::now();
    for (auto& [wd, dir] : found.watches) {
      auto [it, inserted] = watches_.try_emplace(wd, dir);
      if (!inserted) it->second = dir;  // a folder moved within the tree keeps its watch
      by_path_[dir] = wd;
    }
    for (auto& f : found.files) grouper_.add(ChangeKind::added, f, now);
    if (found.limit_reached) enter_fallback(now);
  }

  void enter_fallback(Clock::time_point now) {
    if (fallback_) return;
    fallback_ = true;
    next_rescan_ = now + options_.rescan_interval;
    grouper_.mark_rescan(now);
    const auto seconds = std::chrono::duration<double>(options_.rescan_interval).count();
    if (!fd_) {
      logger()->error(
          "Cannot watch {} for changes: the system refused another inotify instance (limit "
          "fs.inotify.max_user_instances = {}). Raise it, e.g. `sudo sysctl "
          "fs.inotify.max_user_instances=1024` (and in /etc/sysctl.conf to keep it). Until then "
          "the folder is rescanned every {:.1f} s.",
          root_, read_proc_value("/proc/sys/fs/inotify/max_user_instances"), seconds);
      return;
    }
    logger()->error(
        "Cannot watch every folder of {}: the system's limit of inotify watches is reached "
        "(fs.inotify.max_user_watches = {}). Raise it, e.g. `sudo sysctl "
        "fs.inotify.max_user_watches=524288` (and in /etc/sysctl.conf to keep it). Until then "
        "the folder is rescanned every {:.1f} s.",
        root_, read_proc_value("/proc/sys/fs/inotify/max_user_watches"), seconds);
  }

  void forget(int wd) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    auto p = by_path_.find(it->second);
    if (p != by_path_.end() && p->second == wd) by_path_.erase(p);
    watches_.erase(it);
  }

  // A folder moved away: its watches would report under the old names.
  void unwatch_below(const std::string& folder) {
    const std::string prefix = folder + "/";
    std::vector<int> gone;
    for (auto it = by_path_.lower_bound(folder); it != by_path_.end(); ++it) {
      if (it->first != folder && it->first.compare(0, prefix.size(), prefix) != 0) break;
      gone.push_back(it->second);
    }
    for (int wd : gone) {
      inotify_rm_watch(fd_->native_handle(), wd);
      forget(wd);
    }
  }

  const std::string root_;
  FileWatcherOptions options_;
  ChangeGrouper grouper_;
  std::optional<asio::posix::stream_descriptor> fd_;
  asio::steady_timer timer_;
  std::unordered_map<int, std::string> watches_;
  std::map<std::string, int> by_path_;  // sorted: the folders below one are a range
  int root_wd_ = -1;
  bool root_gone_ = false;
  bool fallback_ = false;
  Clock::time_point next_rescan_{};
};

}  // namespace

Task<std::unique_ptr<FileWatcher>> open_file_watcher(std::string root, FileWatcherOptions options) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error(fmt::format("Not a folder: {}", root));
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 && errno != EMFILE)
    throw Error(fmt::format("inotify_init1 failed: {}", std::strerror(errno)));
  auto ex = co_await asio::this_coro::executor;
  auto watcher = std::make_unique<InotifyWatcher>(ex, std::move(root), std::move(options), fd);
  co_await watcher->watch_root();
  co_return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace corvane::platform
