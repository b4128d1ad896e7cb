#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include "platform/file_attributes.hpp"

namespace corvane::platform {
namespace {

// The list or value a call fills, grown while it does not fit; nullopt on any other failure.
template <typename F>
std::optional<std::string> fetch(F call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (size == 0) return buffer;
    ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  return std::nullopt;
}

std::set<std::string> split_names(const std::string& list) {
  std::set<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) names.emplace(list, at, end - at);
    at = end + 1;
  }
  return names;
}

bool unsupported(int err) { return err == ENOTSUP || err == ENOSYS; }

}  // namespace

bool copy_extended_attributes(const std::string& from, int to_fd) {
  const char* path = from.c_str();
  auto old_list = fetch([&](char* buf, std::size_t n) { return ::listxattr(path, buf, n); });
  if (!old_list && !unsupported(errno)) return false;
  auto new_list = fetch([&](char* buf, std::size_t n) { return ::flistxattr(to_fd, buf, n); });
  if (!new_list && !unsupported(errno)) return false;
  auto old_names = split_names(old_list.value_or(""));
  const auto new_names = split_names(new_list.value_or(""));
  // File capabilities belong to the content they were granted to: the kernel drops them on any
  // write to the file, so new content does not take them over either.
  old_names.erase("security.capability");
  if (!new_list && !old_names.empty()) return false;  // the new file's system cannot hold them

  for (const auto& name : old_names) {
    auto value =
        fetch([&](char* buf, std::size_t n) { return ::getxattr(path, name.c_str(), buf, n); });
    if (!value) return false;
    if (::fsetxattr(to_fd, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  for (const auto& name : new_names)
    if (!old_names.count(name) && ::fremovexattr(to_fd, name.c_str()) != 0) return false;
  return true;
}

}  // namespace corvane::platform
