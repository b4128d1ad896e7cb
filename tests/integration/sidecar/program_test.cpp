// The ws_sidecar program itself: start-up, serving, Ctrl+C / SIGTERM, failure to start.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/frontend_client.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/src/app/ws_sidecar";

// The program as a child process with its standard error on a pipe. Killed if still running
// when the test ends.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    err_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + kProgram);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Reads standard error until `pattern` matches a line; the match, or nullopt after `timeout`.
  std::optional<std::smatch> wait_for_line(const std::regex& pattern,
                                           std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_search(lines_.back(), m, pattern)) return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) return std::nullopt;
    }
  }

  // Waits for the exit; its status, or nullopt after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (read_some(10ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  void signal(int sig) { kill(pid_, sig); }
  std::string output() const {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + pending_;
  }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    auto n = read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "ws_sidecar is not built";
  }
};

TEST_F(ProgramTest, ServesUntilStoppedAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    Program program({"--port", "0"});
    ASSERT_TRUE(program.wait_for_line(std::regex("Starting WebSocket sidecar on 127\\.0\\.0\\.1:0")))
        << program.output();
    auto listening = program.wait_for_line(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_TRUE(listening) << program.output();
    auto port = static_cast<std::uint16_t>(std::stoi((*listening)[1]));
    {
      auto client = FrontendClient::connect(port);
      EXPECT_EQ(client->request("ping", "p")["result"]["response"], "pong: p");
      program.signal(sig);
      EXPECT_TRUE(client->wait_closed()) << "connections end with the program";
    }
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    EXPECT_NE(program.output().find("Server stopped by user"), std::string::npos);
  }
}

TEST_F(ProgramTest, ExitsOneWhenTheServerCannotOpen) {
  Program program({"--host", "192.0.2.1", "--port", "0"});
  EXPECT_EQ(program.wait_exit(), 1) << program.output();
  EXPECT_NE(program.output().find("Server error: "), std::string::npos) << program.output();
}

TEST_F(ProgramTest, DevelopmentBuildDefaultsToPort9529) {
  Program program({});
  EXPECT_TRUE(program.wait_for_line(std::regex("Starting WebSocket sidecar on 127\\.0\\.0\\.1:9529$")))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

TEST_F(ProgramTest, RefusesPortsOutOfRange) {
  Program program({"--port", "70000"});
  EXPECT_NE(program.wait_exit(), 0);
}

}  // namespace
}  // namespace corvane::testing
