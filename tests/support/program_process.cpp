#include "support/program_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace corvane::testing {

std::string ws_sidecar_program() { return std::string(CORVANE_BINARY_DIR) + "/src/app/ws_sidecar"; }

ProgramProcess::ProgramProcess(std::string program, std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  err_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    ::close(err_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(err_);
}

bool ProgramProcess::read_some(std::chrono::milliseconds timeout) {
  if (err_ended_) return false;
  pollfd p{err_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) <= 0)
    return false;
  char buf[4096];
  const auto n = ::read(err_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    // The last line may lack its newline.
    err_ended_ = true;
    if (!pending_.empty()) lines_.push_back(std::exchange(pending_, std::string()));
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::vector<std::string>> ProgramProcess::wait_for_line(
    const std::regex& pattern, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; looked_at_ < lines_.size(); ++looked_at_) {
      std::smatch m;
      if (!std::regex_search(lines_[looked_at_], m, pattern)) continue;
      std::vector<std::string> groups(m.begin(), m.end());
      ++looked_at_;
      return groups;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!read_some(left) && err_ended_ && looked_at_ == lines_.size()) return std::nullopt;
  }
}

std::optional<std::uint16_t> ProgramProcess::wait_for_listening(std::chrono::milliseconds timeout) {
  auto line = wait_for_line(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"), timeout);
  if (!line) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi((*line)[1]));
}

std::optional<int> ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // What it wrote last; a child of its own may still hold the pipe open, so bounded.
      while (std::chrono::steady_clock::now() < deadline &&
             read_some(std::chrono::milliseconds(10))) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (!read_some(std::chrono::milliseconds(10)) && err_ended_)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

void ProgramProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ProgramProcess::output() const {
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all + pending_;
}

}  // namespace corvane::testing
