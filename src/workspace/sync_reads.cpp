#include "workspace/sync_reads.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/async_event.hpp"
#include "core/text.hpp"
#include "core/worker_pools.hpp"
#include "workspace/path_access.hpp"
#include "workspace/sync_settings.hpp"

namespace corvane {

namespace {

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string errno_text(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

}  // namespace

ReadOutcome read_for_sync(const std::string& path, const std::string& workspace_dir,
                          std::int64_t max_bytes) {
  ReadOutcome out;
  if (!is_path_allowed(path, {workspace_dir})) {
    out.status = ReadOutcome::Status::refused;
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.status = errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Status::missing
                                                     : ReadOutcome::Status::failed;
    out.error = errno_text(errno, path);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = errno_text(EISDIR, path);
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.status = errno == ENOENT ? ReadOutcome::Status::missing : ReadOutcome::Status::failed;
    out.error = errno_text(errno, path);
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::string bytes;
  if (st.st_size > 0 && st.st_size <= max_bytes)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno_text(errno, path);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    total += n;
    if (total <= max_bytes) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (!bytes.empty()) {
      std::string().swap(bytes);
    }
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  static constexpr char hex[] = "0123456789abcdef";
  out.read.hash.reserve(md_len * 2);
  for (unsigned i = 0; i < md_len; ++i) {
    out.read.hash += hex[md[i] >> 4];
    out.read.hash += hex[md[i] & 15];
  }
  out.read.size = total;
  out.read.mtime = mtime_of(st);
  out.read.content = is_valid_utf8(bytes) ? std::move(bytes) : utf8_replace_invalid(bytes);
  out.status = ReadOutcome::Status::ok;
  return out;
}

std::optional<FileStamp> stat_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{mtime_of(st), static_cast<std::int64_t>(st.st_size)};
}

struct ReadBatch::State {
  std::vector<ReadOutcome> out;
  std::size_t left = 0;
  AsyncEvent done;  // set on the home loop once `left` is 0
};

ReadBatch::ReadBatch(const Executor& home, std::vector<std::string> paths,
                     std::string workspace_dir, std::int64_t max_bytes)
    : state_(std::make_shared<State>()) {
  state_->out.resize(paths.size());
  state_->left = paths.size();
  if (paths.empty()) state_->done.set();
  auto pool = worker_executor(WorkerPool::hash);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    asio::post(pool, [state = state_, i, path = std::move(paths[i]), dir = workspace_dir, max_bytes,
                      work = asio::make_work_guard(home)]() mutable {
      ReadOutcome r = read_for_sync(path, dir, max_bytes);
      auto back = work.get_executor();
      // `state` moves along, so that it is released on the loop that owns it.
      asio::post(back,
                 [state = std::move(state), i, r = std::move(r), work = std::move(work)]() mutable {
                   state->out[i] = std::move(r);
                   if (--state->left == 0) state->done.set();
                 });
    });
  }
}

Task<std::vector<ReadOutcome>> ReadBatch::collect() {
  if (!state_) co_return std::vector<ReadOutcome>{};
  auto state = std::exchange(state_, nullptr);
  bool cancelled = false;
  try {
    co_await state->done.wait();
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) throw;
    cancelled = true;
  }
  if (cancelled) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await state->done.wait();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(state->out);
}

}  // namespace corvane
