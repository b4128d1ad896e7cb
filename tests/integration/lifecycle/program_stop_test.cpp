// The ws_sidecar program with an edge running: SIGTERM stops the edge, and with it the shell
// blocks it runs, before the program exits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

const std::string kProgram = std::string(CORVANE_BINARY_DIR) + "/src/app/ws_sidecar";

// The program as a child with its standard error on a pipe; killed if still running at the end.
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

  std::optional<std::smatch> wait_for_line(const std::regex& pattern) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_search(lines_.back(), m, pattern)) return m;
      }
      if (std::chrono::steady_clock::now() > deadline || !read_some(100ms)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      }
    }
  }

  std::optional<int> wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (read_some(10ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      read_some(10ms);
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

TEST(ProgramStop, SigtermStopsTheEdgeAndItsShellBlocksFirst) {
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})"});
  service.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
  service.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });

  Program program({"--port", "0"});
  auto listening = program.wait_for_line(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"));
  ASSERT_TRUE(listening) << program.output();
  auto front = FrontendClient::connect(static_cast<std::uint16_t>(std::stoi((*listening)[1])));
  Json reply = front->request("login", Json{{"apiKey", KEY}, {"apiUrl", service.http_url()}});
  ASSERT_EQ(reply["result"]["status"], "validating") << reply.dump();
  ASSERT_TRUE(service.wait_for_connection(1, kWait)) << program.output();

  service.send({{"type", "block:execute"},
                {"payload",
                 {{"blockId", "b1"},
                  {"messageId", "m1"},
                  {"todoId", "t1"},
                  {"content", "echo pid=$$; exec sleep 300"}}}});
  auto started = service.wait_for_message(
      [](const Json& m) {
        return m["type"] == "block:sh_msg_result" &&
               m["payload"]["content"].get<std::string>().find("pid=") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(started) << program.output();
  std::smatch m;
  std::string text = (*started)["payload"]["content"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("pid=(\\d+)")));
  const int block_pid = std::stoi(m[1]);
  ASSERT_TRUE(process_running(block_pid));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(eventually([&] { return !process_running(block_pid); }, 10s))
      << "the shell block outlived the program";
  EXPECT_TRUE(service.wait_for_disconnection(1, kWait));
  EXPECT_NE(program.output().find("Stopping the edge"), std::string::npos) << program.output();
}

}  // namespace
}  // namespace corvane::testing
