#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Everything the child writes to `fd` until its end (blocking; test thread only).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;  // 0 at the end of a pipe, EIO once a terminal's other side has gone
    }
  }
}

// Runs the loop until `pid` has ended (bounded) and returns its exit code.
int wait_exit(int pid) { return testing::run_to_completion(async_wait_exit(pid), 20s); }

Child bash(const std::string& script, Stdio out = Stdio::pipe) {
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", script};
  o.out = out;
  o.err = out;
  return spawn(o);
}

struct ExitCase {
  const char* script;
  int code;
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, ReportsTheStatusWithSignalsNegated) {
  Child c = bash(GetParam().script);
  EXPECT_EQ(wait_exit(c.pid), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Process, ExitCodes,
                         ::testing::Values(ExitCase{"true", 0}, ExitCase{"exit 3", 3},
                                           ExitCase{"kill -TERM $$", -15},
                                           ExitCase{"kill -KILL $$", -9},
                                           ExitCase{"trap - INT; kill -INT $$; sleep 5", -2}));

TEST(Process, PipesCarryOutputAndInput) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "read line; echo \"got $line\"; echo oops >&2"};  // found in PATH
  Child c = spawn(o);
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(::write(c.in.get(), "hi\n", 3), 3);
  c.in.reset();
  EXPECT_EQ(read_all(c.out.get()), "got hi\n");
  EXPECT_EQ(read_all(c.err.get()), "oops\n");
  EXPECT_EQ(wait_exit(c.pid), 0);
}

TEST(Process, TerminalIsSharedByTheStreamsThatAskForIt) {
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", "[ -t 0 ] && [ -t 1 ] && [ ! -t 2 ] && echo tty; echo e >&2"};
  o.in = Stdio::pty;
  o.out = Stdio::pty;
  o.err = Stdio::pipe;
  Child c = spawn(o);
  ASSERT_TRUE(c.pty_master);
  EXPECT_FALSE(c.out);
  // Default line settings: the terminal turns "\n" into "\r\n".
  EXPECT_EQ(read_all(c.pty_master.get()), "tty\r\n");
  EXPECT_EQ(read_all(c.err.get()), "e\n");
  EXPECT_EQ(wait_exit(c.pid), 0);
}

TEST(Process, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor of ours that is not close-on-exec, and an ignored SIGPIPE, as a server has.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  Child c =
      bash("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep SigIgn /proc/self/status | cut -f2");
  ::signal(SIGPIPE, old);
  ::close(leak[0]);
  ::close(leak[1]);
  std::string out = read_all(c.out.get());
  // ls has its own listing open as 3.
  EXPECT_EQ(out.substr(0, 8), "0 1 2 3 ") << out;
  // No classic signal (1 to 31) is ignored; the C library's own real-time ones may be.
  EXPECT_EQ(std::stoull(out.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(wait_exit(c.pid), 0);
}

TEST(Process, RunsInItsOwnSessionWithWorkingDirectoryAndEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", "pwd; echo \"$ONLY\"; env | grep -c ="};
  o.cwd = dir.string();
  o.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.in = Stdio::null;
  Child c = spawn(o);
  EXPECT_EQ(::getpgid(c.pid), c.pid);
  EXPECT_EQ(::getsid(c.pid), c.pid);
  std::string out = read_all(c.out.get());
  EXPECT_EQ(out.substr(0, out.find('\n')), std::filesystem::canonical(dir).string());
  EXPECT_NE(out.find("\nthis\n"), std::string::npos) << out;
  EXPECT_EQ(wait_exit(c.pid), 0);
  std::filesystem::remove_all(dir);
}

TEST(Process, StartFailuresNameTheCommandAndTheCause) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_fail_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_exec = dir / "script";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  struct Case {
    SpawnOptions options;
    std::string expected;
  } cases[] = {
      {{.argv = {"no-such-command-xyz"}}, "Command 'no-such-command-xyz' not found in PATH ("},
      {{.argv = {"/no/such/bash", "-c", "true"}}, "Cannot start '/no/such/bash': No such file"},
      {{.argv = {not_exec.string()}}, "Cannot start '" + not_exec.string() + "': Permission"},
      {{.argv = {"/bin/true"}, .cwd = (dir / "missing").string()},
       "Cannot use working directory '" + (dir / "missing").string() + "'"},
      {{.argv = {"/bin/true"}, .cwd = not_exec.string()}, "Not a directory"},
  };
  for (const auto& c : cases) {
    try {
      spawn(c.options);
      ADD_FAILURE() << "started: " << c.options.argv[0];
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, GateRefusesStartsUntilRemoved) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_gate_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto marker = dir / "started";
  const SpawnOptions touch{.argv = {"/bin/sh", "-c", "touch '" + marker.string() + "'"}};
  set_spawn_gate([](const SpawnOptions& o) { throw Error("refused: " + o.argv[0]); });
  try {
    spawn(touch);
    ADD_FAILURE() << "started through the gate";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "refused: /bin/sh");
  }
  set_spawn_gate(nullptr);
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto child = spawn(touch);
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST(Process, SignalGroupReachesGrandchildrenAndGroupAliveSeesThemGo) {
  Child c = bash("sleep 30 & sleep 30 & echo started; wait");
  char buf[16];
  ASSERT_GT(::read(c.out.get(), buf, sizeof buf), 0);  // both sleeps run
  EXPECT_TRUE(group_alive(c.pid));
  signal_group(c.pid, SIGKILL);
  EXPECT_EQ(wait_exit(c.pid), -9);
  // Orphaned members may linger unreaped for a moment; none of them runs.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (group_alive(c.pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(group_alive(c.pid));
  signal_group(c.pid, SIGKILL);  // a group that has gone is ignored
}

TEST(Process, WaitingLeavesTheLoopFree) {
  Child c = bash("sleep 0.3");
  asio::io_context io;
  int ticks = 0;
  std::optional<int> code;
  asio::co_spawn(io, async_wait_exit(c.pid), [&](std::exception_ptr, int v) { code = v; });
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        while (!code) {
          co_await sleep_for(10ms);
          ++ticks;
        }
      },
      asio::detached);
  io.run_for(20s);
  EXPECT_EQ(code, 0);
  EXPECT_GE(ticks, 5);
}

TEST(Process, WaitingForAProcessThatHasGoneFails) {
  Child c = bash("true");
  EXPECT_EQ(wait_exit(c.pid), 0);
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, async_wait_exit(c.pid), [&](std::exception_ptr ep, int) { failure = ep; });
  io.run_for(20s);
  EXPECT_TRUE(failure);
}

// The one PATH search (spawn's and the MCP client's): the first executable regular file wins;
// a folder of that name, a file without the execute bit and a missing folder are passed over.
TEST(FindInPath, TakesTheFirstExecutableFileAndPassesOverTheRest) {
  corvane::testing::TempDir dir;
  auto executable = [&](const std::string& relpath) {
    auto file = dir.write(relpath, "#!/bin/sh\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  };
  dir.mkdir("a/tool");
  dir.write("b/tool", "not runnable");
  auto first = executable("c/tool");
  executable("d/tool");
  std::string path;
  for (const char* folder : {"missing", "a", "b", "c", "d"})
    path += (path.empty() ? "" : ":") + (dir / folder).string();

  EXPECT_EQ(find_in_path("tool", path), first.string());
  EXPECT_EQ(find_in_path("other", path), std::nullopt);
  // An empty PATH searches the usual system folders.
  EXPECT_TRUE(find_in_path("sh", "").has_value());
}

}  // namespace
}  // namespace corvane::platform
