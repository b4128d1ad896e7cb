#include "handlers/shell_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/handlers/shell_harness.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";

ShellOptions quick() {
  ShellOptions o;
  o.escalation_wait = 300ms;
  return o;
}

class ShellProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing of a test may outlive it.
    h.run(ShellProcess::stop_all(h.session));
    for (int pgid : groups_) platform::signal_group(pgid, SIGKILL);
  }

  Task<> execute(const std::string& block, const std::string& content, Json timeout = 30,
                 const std::string& root = "", const std::string& message_id = "m1") {
    return runner.execute_block(block, content, h.session, "t1", message_id, std::move(timeout),
                                root);
  }
  // The block's process group, from a script that starts with `echo $$`.
  int group_of(const std::string& block) {
    auto out = h.joined(block);
    int pgid = std::atoi(out.c_str());
    if (pgid > 0) groups_.push_back(pgid);
    return pgid;
  }

  ShellHarness h;
  ShellProcess runner{quick()};
  std::vector<int> groups_;
};

struct RunCase {
  const char* name;
  const char* script;
  int code;
  std::vector<std::string> contents;  // every output message, in order; empty: see `joined`
  std::string joined;                 // all output together, when its cut is not fixed
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ShellRuns : public ShellProcessTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ShellRuns, OutputThenDoneWithTheExitCode) {
  const auto& c = GetParam();
  h.start(execute("b1", c.script));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.return_code("b1"), c.code);
  if (!c.contents.empty()) {
    EXPECT_EQ(h.contents("b1"), c.contents);
  }
  if (!c.joined.empty()) {
    EXPECT_EQ(h.joined("b1"), c.joined);
  }
  // The done message is the block's last, and carries the request's ids.
  ASSERT_FALSE(h.session.sent.empty());
  const auto& last = h.session.sent.back();
  EXPECT_EQ(last, (Json{{"type", "block:sh_done"},
                        {"payload",
                         {{"todoId", "t1"},
                          {"messageId", "m1"},
                          {"blockId", "b1"},
                          {"mode", "execute"},
                          {"return_code", c.code}}}}));
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
  EXPECT_EQ(runner.output("b1"), h.joined("b1") == "Finished with no output" ? "" : h.joined("b1"));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellRuns,
    ::testing::Values(
        RunCase{"silent", "true", 0, {"Finished with no output"}, ""},
        RunCase{"exit_code", "exit 3", 3, {"Finished with no output"}, ""},
        RunCase{"signalled", "kill -TERM $$", -15, {"Finished with no output"}, ""},
        RunCase{"stdout", "echo hello", 0, {"hello\n"}, ""},
        // A character split between two reads arrives whole.
        RunCase{"split_char", "printf 'x\\xe2\\x82'; sleep 0.3; printf '\\xac\\n'", 0, {}, "x€\n"},
        RunCase{"invalid_byte", "printf 'a\\xffb'", 0, {}, "a" + kReplacement + "b"},
        RunCase{"cut_at_end", "printf 'a\\xe2\\x82'", 0, {}, "a" + kReplacement},
        // "sudo" anywhere puts the block in terminal mode: one stream, in the order written,
        // with the terminal's line ends.
        RunCase{"terminal_merges",
                "echo out; echo err >&2; echo out2 # sudoku",
                0,
                {},
                "out\r\nerr\r\nout2\r\n"},
        // Output beyond what a pipe holds, ended by a child that exits at once.
        RunCase{"large", "head -c 300000 /dev/zero | tr '\\0' a", 0, {}, std::string(300000, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellProcessTest, ReadsAreForwardedAsTheyArriveInPiecesOfAtMost1024Bytes) {
  h.start(execute("b1", "head -c 5000 /dev/zero | tr '\\0' a; echo; read x; echo \"got $x\""));
  // The child waits for input: what it printed before must have arrived already.
  ASSERT_TRUE(h.run_until([&] { return h.joined("b1").size() >= 5001; }));
  EXPECT_FALSE(h.done("b1"));
  for (const auto& c : h.contents("b1")) EXPECT_LE(c.size(), 1024u);
  auto answered = h.run(runner.send_input("b1", "yes"));
  EXPECT_EQ(answered, true);
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"), std::string(5000, 'a') + "\ngot yes\n");
}

TEST_F(ShellProcessTest, InputIsOneLinePerCall) {
  h.start(execute("b1", "read a; read b; echo \"[$a][$b]\""));
  EXPECT_EQ(h.run(runner.send_input("b1", "x\n")), true);  // already ends in "\n": unchanged
  EXPECT_EQ(h.run(runner.send_input("b1", "y")), true);
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"), "[x][y]\n");
  // Finished or unknown blocks take no input, and nothing is sent for it.
  auto sent = h.session.sent.size();
  EXPECT_EQ(h.run(runner.send_input("b1", "late")), false);
  EXPECT_EQ(h.run(runner.send_input("nope", "x")), false);
  EXPECT_EQ(h.session.sent.size(), sent);
}

TEST_F(ShellProcessTest, TerminalModeEchoesInputAndAnswersPrompts) {
  h.start(execute("b1", "printf 'Password: '; read p; echo \"got $p\" # sudo"));
  ASSERT_TRUE(h.run_until([&] { return h.joined("b1") == "Password: "; }));
  EXPECT_EQ(h.run(runner.send_input("b1", "secret")), true);
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"), "Password: secret\r\ngot secret\r\n");
}

struct TimeoutCase {
  const char* name;
  const char* script;  // prints `$$` first so the test knows the group
  Json timeout;
  int code;
  std::string notice;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ShellTimeouts : public ShellProcessTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ShellTimeouts, EscalateUntilTheWholeGroupHasEnded) {
  const auto& c = GetParam();
  h.start(execute("b1", c.script, c.timeout));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.return_code("b1"), c.code);
  auto contents = h.contents("b1");
  ASSERT_GE(contents.size(), 2u);
  EXPECT_EQ(contents[contents.size() - 1], c.notice);
  int pgid = group_of("b1");
  ASSERT_GT(pgid, 0);
  // Killed grandchildren linger as zombies until their new parent has reaped them.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::group_alive(pgid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(platform::group_alive(pgid));
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellTimeouts,
    ::testing::Values(TimeoutCase{"interrupt", "echo $$; sleep 30", 0.2, -2,
                                  "Execution timed out after 0.2 seconds"},
                      TimeoutCase{"terminate", "trap '' INT; echo $$; sleep 30", 0.2, -15,
                                  "Execution timed out after 0.2 seconds"},
                      TimeoutCase{"kill", "trap '' INT TERM; echo $$; sleep 30", 1, -9,
                                  "Execution timed out after 1 seconds"},
                      // Grandchildren that ignore both stay in the group and are killed with it.
                      TimeoutCase{"kill_grandchildren",
                                  "trap '' INT TERM; (sleep 30) & sleep 30 & echo $$; wait", 0.2,
                                  -9, "Execution timed out after 0.2 seconds"},
                      // The shell ends at SIGINT, the job it started in the background ignores it.
                      TimeoutCase{"background_job", "echo $$; sleep 30 & wait", 0.2, -2,
                                  "Execution timed out after 0.2 seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellProcessTest, TimedOutSilentBlockReportsNoticeThenNoOutputThenDone) {
  h.start(execute("b1", "sleep 30", 0.1));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.contents("b1"), (std::vector<std::string>{"Execution timed out after 0.1 seconds",
                                                        "Finished with no output"}));
  EXPECT_EQ(h.return_code("b1"), -2);
}

TEST_F(ShellProcessTest, InterruptAwaitsTheEscalationWithoutHoldingTheLoop) {
  h.start(execute("b1", "trap '' INT TERM; echo $$; sleep 30"));
  ASSERT_TRUE(h.run_until([&] { return !h.joined("b1").empty(); }));
  // Shared with the tasks, which may outlive this function by a tick.
  struct Progress {
    int ticks = 0;
    bool interrupted = false;
  };
  auto progress = std::make_shared<Progress>();
  // (Coroutine lambdas take what they use as parameters: the closure dies before they end.)
  h.start([](std::shared_ptr<Progress> p) -> Task<> {
    while (!p->interrupted) {
      co_await sleep_for(10ms);
      ++p->ticks;
    }
  }(progress));
  h.start([](ShellProcess* runner, std::shared_ptr<Progress> p) -> Task<> {
    co_await runner->interrupt_block("b1");
    p->interrupted = true;
  }(&runner, progress));
  ASSERT_TRUE(h.run_until([&] { return progress->interrupted; }));
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
  // Two escalation waits of 300 ms passed with the loop running (a blocked loop ticks never).
  EXPECT_GE(progress->ticks, 10);
  EXPECT_EQ(h.run(runner.send_input("b1", "x")), false);
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.return_code("b1"), -9);
  EXPECT_FALSE(platform::group_alive(group_of("b1")));
  EXPECT_TRUE(h.run(runner.interrupt_block("b1")));  // an ended block: nothing to do
}

TEST_F(ShellProcessTest, ARunOfTheSameBlockIdIsNotStoppedByAnEarlierRun) {
  // The first run times out while the second waits for input under the same id.
  h.start(execute("b1", "sleep 30", 0.3, "", "first"));
  h.start(execute("b1", "read x; echo \"got $x\"", 30, "", "second"));
  ASSERT_TRUE(h.run_until([&] {
    for (const auto& d : h.of("block:sh_done", "b1"))
      if (d["messageId"] == "first") return true;
    return false;
  }));
  EXPECT_EQ(h.of("block:sh_done", "b1").size(), 1u);
  EXPECT_EQ(h.return_code("b1"), -2);
  EXPECT_TRUE(ShellProcess::is_registered("b1"));
  EXPECT_EQ(h.run(runner.send_input("b1", "hi")), true);
  ASSERT_TRUE(h.run_until([&] { return h.of("block:sh_done", "b1").size() == 2; }));
  auto done = h.of("block:sh_done", "b1");
  EXPECT_EQ(done[1]["messageId"], "second");
  EXPECT_EQ(done[1]["return_code"], 0);
  EXPECT_NE(h.joined("b1").find("got hi\n"), std::string::npos);
}

TEST_F(ShellProcessTest, BackgroundJobKeepingTheStreamsOpenDoesNotHoldTheBlock) {
  // A slow service: the child writes more than the pipe holds and ends while its last output
  // still waits in the pipe, and its background job keeps the pipe open. (The job ignores the
  // hang-up that the shell's end sends to its terminal's processes.)
  h.session.send_delay = 2ms;
  h.start(execute("b1", "echo $$; trap '' HUP; sleep 30 & head -c 150000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(h.wait_done("b1"));
  int pgid = group_of("b1");
  EXPECT_EQ(h.joined("b1"), std::to_string(pgid) + "\n" + std::string(150000, 'a'));
  EXPECT_EQ(h.return_code("b1"), 0);
  EXPECT_TRUE(platform::group_alive(pgid));  // left running: it was not interrupted
}

TEST_F(ShellProcessTest, BackgroundJobInTerminalModeDoesNotHoldTheBlock) {
  h.start(execute("b1", "echo $$; trap '' HUP; sleep 30 & echo started # sudo"));
  ASSERT_TRUE(h.wait_done("b1"));
  int pgid = group_of("b1");
  EXPECT_EQ(h.joined("b1"), std::to_string(pgid) + "\r\nstarted\r\n");
  EXPECT_TRUE(platform::group_alive(pgid));
}

// Counts the sends that are under way at once; each takes a while, as over a slow connection.
class SlowSession : public FakeSession {
 public:
  Task<> send_response(Json message) override {
    max_in_flight = std::max(max_in_flight, ++in_flight);
    co_await sleep_for(1ms);
    --in_flight;
    co_await FakeSession::send_response(std::move(message));
  }
  int in_flight = 0;
  int max_in_flight = 0;
};

TEST_F(ShellProcessTest, EachReadWaitsForTheSendBeforeIt) {
  SlowSession slow;
  h.start(runner.execute_block("b1", "head -c 200000 /dev/zero | tr '\\0' a; echo e >&2", slow,
                               "t1", "m1", 30));
  ASSERT_TRUE(h.run_until([&] { return !slow.of_type("block:sh_done").empty(); }));
  // One send per stream at a time: output waits in the child's streams, not here.
  EXPECT_LE(slow.max_in_flight, 2);
  std::size_t bytes = 0;
  for (const auto& m : slow.of_type("block:sh_msg_result"))
    bytes += m["payload"]["content"].get_ref<const std::string&>().size();
  EXPECT_EQ(bytes, 200002u);
}

TEST_F(ShellProcessTest, OutputThatCannotBeSentDoesNotHoldTheChild) {
  // The connection fails under every output message: the child must still be read, or it would
  // block on a full pipe until its time limit.
  h.session.on_send = [](const Json& m) {
    if (m["type"] == "block:sh_msg_result") throw std::runtime_error("connection lost");
  };
  h.start(execute("b1", "head -c 200000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.return_code("b1"), 0);
  EXPECT_TRUE(h.contents("b1").empty());
}

TEST_F(ShellProcessTest, WorkingDirectory) {
  auto home = fs::temp_directory_path() / ("shell_home_" + std::to_string(::getpid()));
  fs::create_directories(home / "project");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string root;
    std::string cwd;
  } cases[] = {
      {"~/project", fs::canonical(home / "project").string()},
      {(home / "project").string(), fs::canonical(home / "project").string()},
      {"~/missing", fs::current_path().string()},
      {"", fs::current_path().string()},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string block = "wd" + std::to_string(i++);
    h.start(execute(block, "pwd -P", 30, c.root));
    ASSERT_TRUE(h.wait_done(block));
    EXPECT_EQ(h.joined(block), c.cwd + "\n") << c.root;
  }
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

TEST_F(ShellProcessTest, StartFailureIsOneMessageAndNoDone) {
  ShellOptions o = quick();
  o.shell = "/no/such/shell";
  ShellProcess broken(o);
  ASSERT_TRUE(h.run(broken.execute_block("b1", "true", h.session, "t1", "m1", 30)));
  h.run_until([] { return false; }, 200ms);  // anything that would follow has time to come
  ASSERT_EQ(h.session.sent.size(), 1u);
  const auto& p = h.session.sent[0]["payload"];
  EXPECT_EQ(h.session.sent[0]["type"], "block:sh_msg_result");
  EXPECT_EQ(p["messageId"], "m1");
  EXPECT_EQ(p["content"].get<std::string>().rfind(
                "Error creating process: Cannot start '/no/such/shell': No such file or "
                "directory\n\nStacktrace:\n",
                0),
            0u)
      << p["content"];
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
}

TEST_F(ShellProcessTest, OutputBufferKeepsTheTextUntilTaken) {
  h.start(execute("b1", "echo one; echo two >&2"));
  ASSERT_TRUE(h.wait_done("b1"));
  auto text = runner.take_output("b1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 8u);
  EXPECT_FALSE(runner.output("b1"));
  // A runner that keeps no text still knows there was output.
  ShellOptions o = quick();
  o.keep_output = false;
  ShellProcess lean(o);
  h.start(lean.execute_block("b2", "echo one", h.session, "t1", "m1", 30));
  ASSERT_TRUE(h.wait_done("b2"));
  EXPECT_EQ(h.contents("b2"), std::vector<std::string>{"one\n"});
  EXPECT_EQ(lean.output("b2"), "");
}

TEST_F(ShellProcessTest, StopAllEndsEveryBlockOfTheSession) {
  h.start(execute("b1", "trap '' INT TERM; echo $$; sleep 30"));
  h.start(execute("b2", "echo $$; sleep 30"));
  ASSERT_TRUE(h.run_until([&] { return !h.joined("b1").empty() && !h.joined("b2").empty(); }));
  ASSERT_TRUE(h.run(ShellProcess::stop_all(h.session)));
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
  EXPECT_FALSE(ShellProcess::is_registered("b2"));
  EXPECT_TRUE(h.done("b1"));
  EXPECT_TRUE(h.done("b2"));
  EXPECT_FALSE(platform::group_alive(group_of("b1")));
  EXPECT_FALSE(platform::group_alive(group_of("b2")));
}

// --- content too long to be an argument ----------------------------------------------------

class LongContent : public ShellProcessTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongContent, RunsInTheSameShellAndFolderWithTheSameOutput) {
  TempDir temp;  // where the content's file may go, checked to be empty afterwards
  TempDir work;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const std::size_t n = GetParam();
  std::string content = "x='" + std::string(n, 'a') +
                        "'\necho ${#x}; pwd; echo \"$0 $#\"; read y; echo \"got $y\"; exit 3";
  h.start(execute("b1", content, 30, work.path().string()));
  EXPECT_EQ(h.run(runner.send_input("b1", "hi")), true);
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"),
            std::to_string(n) + "\n" + work.path().string() + "\n/bin/bash 0\ngot hi\n");
  EXPECT_EQ(h.return_code("b1"), 3);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the content's file was left behind";
}

// Far below and above the 128 KiB that one argument may hold.
INSTANTIATE_TEST_SUITE_P(ShellProcess, LongContent, ::testing::Values(1024, 200 * 1024));

// --- nothing of a stopped block keeps running ------------------------------------------------

class BlockLeftovers : public ShellProcessTest {
 protected:
  static void SetUpTestSuite() { platform::become_subreaper(); }
  void TearDown() override {
    ShellProcessTest::TearDown();
    for (int pid : helpers_) ::kill(pid, SIGKILL);
  }

  // A block that leaves three sleepers: one in its group, one in a session of its own, and one
  // whose parent ends at once after starting it in a new session (a moment after the block's
  // start, so that no block of an earlier test might have started it). They ignore the hang-up
  // that the shell's end sends to its terminal, as a daemon or a nohup'd job does. `tail` ends
  // the script.
  Task<> start_block(const std::string& tail, Json timeout = 30) {
    const std::string f = (dir_.path() / "pids").string();
    const std::string quiet = " >/dev/null 2>&1";
    return execute(
        "b1",
        "trap '' HUP; sleep 1000" + quiet + " & echo $! >> '" + f + "'; setsid sleep 1000" + quiet +
            " & echo $! >> '" + f +
            "'; sleep 0.1; sh -c 'setsid sleep 1000 >/dev/null 2>&1 & echo $! >> \"$0\"' '" + f +
            "'; " + tail,
        std::move(timeout));
  }
  // Runs the loop meanwhile: the stop may still be escalating.
  bool all_gone(const std::vector<int>& pids) {
    return h.run_until([&] { return std::none_of(pids.begin(), pids.end(), process_running); },
                       10s);
  }
  const std::vector<int>& helpers() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (helpers_.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      h.run_until([] { return false; }, 10ms);
      helpers_ = pids_in(dir_.path() / "pids");
    }
    EXPECT_EQ(helpers_.size(), 3u);
    return helpers_;
  }

  TempDir dir_;
  std::vector<int> helpers_;
};

TEST_F(BlockLeftovers, ABlockStoppedByItsTimeLimitLeavesNothingRunning) {
  h.start(start_block("wait", 1));
  auto pids = helpers();
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_TRUE(all_gone(pids)) << "a helper of the timed-out block still runs";
}

TEST_F(BlockLeftovers, StoppingTheSessionsBlocksLeavesNothingRunning) {
  h.start(start_block("wait"));
  auto pids = helpers();
  ASSERT_TRUE(h.run(ShellProcess::stop_all(h.session)));
  EXPECT_TRUE(all_gone(pids)) << "a helper of the stopped block still runs";
}

TEST_F(BlockLeftovers, ABlockThatEndsOnItsOwnMayLeaveADaemon) {
  h.start(start_block("exit 0"));
  auto pids = helpers();
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.return_code("b1"), 0);
  ASSERT_TRUE(h.run(ShellProcess::stop_all(h.session)));
}

TEST_F(BlockLeftovers, ADaemonOfAFinishedBlockIsReapedOnceItEnds) {
  const std::string f = (dir_.path() / "pids").string();
  // Its parent ends at once, so it comes to us; it ends a moment later.
  h.start(
      execute("b1", "trap '' HUP; sh -c 'setsid sh -c \"echo \\$\\$ >> " + f + "; sleep 0.3\" &'"));
  ASSERT_TRUE(h.wait_done("b1"));
  int daemon = 0;
  ASSERT_TRUE(h.run_until([&] {
    auto pids = pids_in(f);
    daemon = pids.empty() ? 0 : pids.front();
    return daemon > 0;
  }));
  auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos ? ' ' : line[close + 2];
  };
  ASSERT_TRUE(h.run_until([&] { return state() == 'Z'; }, 10s)) << "it did not end as ours";
  std::this_thread::sleep_for(1100ms);  // the sweep runs at most once a second
  h.start(execute("b2", "true"));
  ASSERT_TRUE(h.wait_done("b2"));
  EXPECT_EQ(state(), ' ') << "an ended daemon of a finished block was never reaped";
}

}  // namespace
}  // namespace corvane::testing
