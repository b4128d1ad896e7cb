// The corvane-edge program: options on the command line, an interrupt ends it with status 0
// after a closing handshake.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ServiceStandIn;

// Starts the program in `cwd` with our environment minus the service settings.
pid_t spawn_edge(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("CORVANE_", 0) == 0 || v.rfind("CORVX_", 0) == 0) continue;
    env.push_back(v);
  }
  std::vector<std::string> argv = {CORVANE_BINARY_DIR "/src/app/corvane-edge"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv_p[0], &actions, nullptr, argv_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status, or nullopt when the process has not ended within `timeout`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class EdgeProgram : public ::testing::TestWithParam<int> {};

// The program validates its key over REST before it connects.
void accept_any_key(ServiceStandIn& service) {
  service.on_rest("GET", "/noauth/v1/users/apikeys/validate", {200, R"({"valid":true})"});
}

TEST_P(EdgeProgram, ConnectsWithTheGivenOptionsAndStopsCleanlyOnASignal) {
  ServiceStandIn service;
  accept_any_key(service);
  testing::TempDir cwd;
  pid_t pid =
      spawn_edge({"--api-url", service.http_url(), "--api-key", "cli-key"}, cwd.path().string());
  ASSERT_GT(pid, 0);
  bool connected = service.wait_for_connection(1, 20s);
  if (!connected) kill(pid, SIGKILL);
  ASSERT_TRUE(connected);
  EXPECT_EQ(service.last_upgrade().header("Sec-WebSocket-Protocol"), "cli-key");

  kill(pid, GetParam());
  auto status = wait_exit(pid, 20s);
  if (!status) kill(pid, SIGKILL);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(service.wait_for_disconnection(1, 5s));
  EXPECT_EQ(service.last_close_code(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Signals, EdgeProgram, ::testing::Values(SIGINT, SIGTERM));

TEST(EdgeProgramSettings, ReadsTheNearestDotenvAboveTheWorkingFolder) {
  ServiceStandIn service;
  accept_any_key(service);
  testing::TempDir root;
  root.write(".env", "# settings\nexport CORVANE_API_URL=" + service.http_url() +
                         "\nCORVANE_API_KEY='dotenv-key' # quoted\n");
  auto cwd = root.mkdir("project/sub");
  pid_t pid = spawn_edge({}, cwd.string());
  ASSERT_GT(pid, 0);
  bool connected = service.wait_for_connection(1, 20s);
  kill(pid, connected ? SIGINT : SIGKILL);
  ASSERT_TRUE(connected);
  EXPECT_EQ(service.last_upgrade().header("Sec-WebSocket-Protocol"), "dotenv-key");
  auto status = wait_exit(pid, 20s);
  if (!status) kill(pid, SIGKILL);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvane
