// The corvane-edge program as a child process against the service stand-in.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RestReply;
using testing::ServiceStandIn;

constexpr const char* VALIDATE = "/noauth/v1/users/apikeys/validate";

// The program, started with our environment minus any key or address of its own, plus `env`.
class Program {
 public:
  // With `console`, standard input and output are pipes (read with `read_until`); otherwise
  // the input is empty and the output discarded.
  Program(const std::filesystem::path& cwd, std::vector<std::string> args,
          std::vector<std::string> env, bool console = false) {
    platform::SpawnOptions o;
    o.argv = {std::string(CORVANE_BINARY_DIR) + "/src/app/corvane-edge"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd.string();
    std::vector<std::string> full;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("CORVANE_", 0) != 0 && kv.rfind("CORVX_", 0) != 0) full.push_back(kv);
    }
    full.insert(full.end(), env.begin(), env.end());
    o.env = std::move(full);
    o.in = console ? platform::Stdio::pipe : platform::Stdio::null;
    o.out = console ? platform::Stdio::pipe : platform::Stdio::null;
    o.err = platform::Stdio::inherit;
    auto child = platform::spawn(o);
    pid_ = child.pid;
    in_ = std::move(child.in);
    out_ = std::move(child.out);
  }

  // Reads the output until it contains `text` (bounded); answers everything read.
  std::string read_until(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      auto n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }
  ~Program() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code (signals negated), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = platform::exit_code_of(st);
      } else if (std::chrono::steady_clock::now() > until) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  int pid_ = -1;
  platform::UniqueFd in_, out_;
  std::string output_;
  std::optional<int> status_;
};

TEST(CorvaneEdgeProgram, ConnectsAddsTheFolderOnceAndEndsCleanlyOnInterrupt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir;
    auto folder = dir.mkdir("project");
    ServiceStandIn service;
    service.on_rest("GET", VALIDATE, RestReply{200, R"({"valid":true})"});
    service.on_rest("PATCH", "/api/v1/edges/E7", RestReply{200, "{}"});
    service.set_on_connect([](ServiceStandIn& s) {
      s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E7"}, {"userId", "U7"}}}});
      s.send(Json{{"type", "edge:config_update"},
                  {"payload", {{"edgeId", "E7"}, {"workspacepaths", Json::array()}}}});
    });

    Program edge(dir.path(), {"--add-workspace-path", folder.string()},
                 {"CORVANE_API_URL=" + service.http_url(), "CORVANE_API_KEY=key-7"});
    ASSERT_TRUE(service.wait_for_connection(1, 60s));
    EXPECT_EQ(service.last_upgrade().header("sec-websocket-protocol"), "key-7");
    ASSERT_TRUE(service.wait_for_rest_requests(2, 60s));
    auto requests = service.rest_requests();
    EXPECT_EQ(requests[0].target, VALIDATE);
    EXPECT_EQ(requests[1].method, "PATCH");
    EXPECT_EQ(requests[1].target, "/api/v1/edges/E7");
    EXPECT_EQ(Json::parse(requests[1].body), (Json{{"workspacepaths", {folder.string()}}}));

    edge.signal(sig);
    EXPECT_EQ(edge.wait(60s), 0);
    EXPECT_EQ(service.rest_requests().size(), 2u);
  }
}

TEST(CorvaneEdgeProgram, EndsOnSignalWhileItsMcpServersRun) {
  // Their pipes, and a remote server's session, kept the program's loop running after a stop.
  testing::TempDir dir;
  std::string server = std::string(CORVANE_SOURCE_DIR) + "/tests/node/misbehaving_server.js";
  dir.write("mcp.json",
            Json{{"mcpServers", {{"s", {{"command", "node"}, {"args", {server}}}}}}}.dump());
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE, RestReply{200, R"({"valid":true})"});
  service.on_rest("PATCH", "/api/v1/edges/E7", RestReply{200, "{}"});
  service.set_on_connect([](ServiceStandIn& s) {
    s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E7"}, {"userId", "U7"}}}});
  });
  Program edge(dir.path(), {}, {"CORVANE_API_URL=" + service.http_url(), "CORVANE_API_KEY=key-7"});
  ASSERT_TRUE(service.wait_for_connection(1, 60s));
  auto ready = [&] {
    for (const auto& r : service.rest_requests())
      if (r.method == "PATCH" && r.body.find("READY") != std::string::npos) return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ready()) << "the server's tools were never listed";
  edge.signal(SIGTERM);
  EXPECT_EQ(edge.wait(20s), 0);
}

TEST(CorvaneEdgeProgram, RefusedKeyWithoutAConsoleEndsWithStatusOne) {
  testing::TempDir dir;
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE, RestReply{401, "{}"});
  Program edge(dir.path(), {"--api-url", service.http_url(), "--api-key", "wrong"}, {});
  EXPECT_EQ(edge.wait(60s), 1);
  EXPECT_EQ(service.connection_count(), 0);
  ASSERT_EQ(service.rest_requests().size(), 1u);
  EXPECT_EQ(service.rest_requests()[0].header("x-api-key"), "wrong");
}

TEST(CorvaneEdgeProgram, InterruptAtThePromptEndsWithStatusOne) {
  testing::TempDir dir;
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE, RestReply{401, "{}"});
  Program edge(dir.path(), {"--api-url", service.http_url(), "--api-key", "wrong"}, {}, true);
  auto shown = edge.read_until("API Key: ", 60s);
  ASSERT_NE(shown.find("Please provide your API key"), std::string::npos) << shown;
  ASSERT_NE(shown.find("API Key: "), std::string::npos) << shown;
  edge.signal(SIGINT);  // as Ctrl+C does
  EXPECT_EQ(edge.wait(60s), 1);
  shown = edge.read_until("Unable to obtain a valid API key", 10s);
  EXPECT_NE(shown.find("Operation cancelled."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Unable to obtain a valid API key"), std::string::npos) << shown;
}

}  // namespace
}  // namespace corvane
