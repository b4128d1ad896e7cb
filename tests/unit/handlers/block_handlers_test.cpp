#include "handlers/block_handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "support/temp_dir.hpp"
#include "unit/handlers/shell_harness.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class BlockHandlers : public ::testing::Test {
 protected:
  void TearDown() override { h.run(ShellProcess::stop_all(h.session)); }
  ShellHarness h;
};

TEST_F(BlockHandlers, ExecuteSendsStartThenOutputThenDone) {
  ASSERT_TRUE(h.run(handle_block_execute(
      {{"blockId", "b1"}, {"messageId", "m1"}, {"content", "echo hi"}, {"todoId", "t1"}},
      h.session)));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.session.sent,
            (std::vector<Json>{
                {{"type", "block:sh_msg_start"},
                 {"payload",
                  {{"todoId", "t1"}, {"messageId", "m1"}, {"blockId", "b1"}, {"mode", "execute"}}}},
                {{"type", "block:sh_msg_result"},
                 {"payload",
                  {{"todoId", "t1"}, {"messageId", "m1"}, {"blockId", "b1"}, {"content", "hi\n"}}}},
                {{"type", "block:sh_done"},
                 {"payload",
                  {{"todoId", "t1"},
                   {"messageId", "m1"},
                   {"blockId", "b1"},
                   {"mode", "execute"},
                   {"return_code", 0}}}}}));
}

TEST_F(BlockHandlers, ExecuteWithDefaultsRunsAnEmptyBlock) {
  ASSERT_TRUE(h.run(handle_block_execute({{"blockId", "b1"}}, h.session)));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.session.sent.front()["payload"],
            (Json{{"todoId", ""}, {"messageId", ""}, {"blockId", "b1"}, {"mode", "execute"}}));
  EXPECT_EQ(h.contents("b1"), std::vector<std::string>{"Finished with no output"});
  EXPECT_EQ(h.return_code("b1"), 0);
}

struct BadPayload {
  const char* name;
  Json payload;
  std::string error;  // the start of the error text
};
void PrintTo(const BadPayload& c, std::ostream* os) { *os << c.name; }

class BadExecutePayloads : public BlockHandlers,
                           public ::testing::WithParamInterface<BadPayload> {};

TEST_P(BadExecutePayloads, GetTheBlockErrorReplyAndStartNothing) {
  const auto& c = GetParam();
  ASSERT_TRUE(h.run(handle_block_execute(c.payload, h.session)));
  h.run_until([] { return false; }, 200ms);
  ASSERT_EQ(h.session.sent.size(), 2u);
  EXPECT_EQ(h.session.sent[0]["type"], "block:sh_msg_start");
  const auto& reply = h.session.sent[1];
  EXPECT_EQ(reply["type"], "block:error_result");
  EXPECT_EQ(reply["payload"]["blockId"], get_or(c.payload, "blockId", nullptr));
  EXPECT_EQ(reply["payload"]["todoId"], "t1");
  std::string error = reply["payload"]["error"];
  EXPECT_EQ(error.rfind(c.error + "\n\nStacktrace:\n", 0), 0u) << error;
  EXPECT_FALSE(ShellProcess::is_registered("b1"));
}

INSTANTIATE_TEST_SUITE_P(
    Block, BadExecutePayloads,
    ::testing::Values(
        BadPayload{"no_block_id", {{"todoId", "t1"}, {"content", "touch x"}}, "No blockId given"},
        BadPayload{"block_id_number",
                   {{"blockId", 7}, {"todoId", "t1"}, {"content", "touch x"}},
                   "'blockId' must be text, got 7"},
        BadPayload{"timeout_words",
                   {{"blockId", "b1"}, {"todoId", "t1"}, {"timeout", "ten"}},
                   "'timeout' must be a number of seconds, got 'ten'"},
        BadPayload{"timeout_text_with_unit",
                   {{"blockId", "b1"}, {"todoId", "t1"}, {"timeout", "10s"}},
                   "'timeout' must be a number of seconds, got '10s'"},
        BadPayload{"timeout_list",
                   {{"blockId", "b1"}, {"todoId", "t1"}, {"timeout", {10}}},
                   "'timeout' must be a number of seconds, got [10]"},
        BadPayload{"root_path_number",
                   {{"blockId", "b1"}, {"todoId", "t1"}, {"rootPath", 3}},
                   "'rootPath' must be text, got 3"},
        BadPayload{"content_list",
                   {{"blockId", "b1"}, {"todoId", "t1"}, {"content", {"ls"}}},
                   "'content' must be text, got ['ls']"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null member takes the member's default, as in the other requests; a number of seconds may
// come as text.
struct DefaultedPayload {
  const char* name;
  Json payload;          // blockId b1 is added
  std::string expected;  // the block's output; "{cwd}" is the edge's current folder
};
void PrintTo(const DefaultedPayload& c, std::ostream* os) { *os << c.name; }

class DefaultedExecutePayloads : public BlockHandlers,
                                 public ::testing::WithParamInterface<DefaultedPayload> {};

TEST_P(DefaultedExecutePayloads, RunTheBlock) {
  const auto& c = GetParam();
  Json payload = c.payload;
  payload["blockId"] = "b1";
  ASSERT_TRUE(h.run(handle_block_execute(payload, h.session)));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_TRUE(h.of("block:error_result", "b1").empty());
  std::string expected = c.expected;
  if (auto at = expected.find("{cwd}"); at != std::string::npos)
    expected.replace(at, 5, std::filesystem::current_path().string());
  EXPECT_EQ(h.joined("b1"), expected);
  EXPECT_EQ(h.return_code("b1"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Block, DefaultedExecutePayloads,
    ::testing::Values(
        DefaultedPayload{"root_path_null", {{"content", "pwd"}, {"rootPath", nullptr}}, "{cwd}\n"},
        DefaultedPayload{"content_null", {{"content", nullptr}}, "Finished with no output"},
        DefaultedPayload{"all_null",
                         {{"content", nullptr},
                          {"rootPath", nullptr},
                          {"timeout", nullptr},
                          {"todoId", nullptr},
                          {"messageId", nullptr}},
                         "Finished with no output"},
        DefaultedPayload{"timeout_null", {{"content", "echo ok"}, {"timeout", nullptr}}, "ok\n"},
        DefaultedPayload{"timeout_text", {{"content", "echo ok"}, {"timeout", " 30 "}}, "ok\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockHandlers, TimeoutGivenAsTextIsThatManySeconds) {
  for (auto [id, timeout, notice] :
       {std::tuple{"b1", "0.3", "Execution timed out after 0.3 seconds"},
        std::tuple{"b2", "1", "Execution timed out after 1 seconds"}}) {
    ASSERT_TRUE(h.run(handle_block_execute(
        {{"blockId", id}, {"content", "sleep 30"}, {"timeout", timeout}}, h.session)));
    ASSERT_TRUE(h.wait_done(id));
    EXPECT_EQ(h.contents(id).front(), notice);
  }
}

TEST_F(BlockHandlers, ExecuteThatCannotStartSendsStartThenTheRunnersError) {
  ShellOptions o;
  o.shell = "/no/such/shell";
  ASSERT_TRUE(h.run(run_block_execute({{"blockId", "b1"}, {"todoId", "t1"}}, h.session, o)));
  h.run_until([] { return false; }, 200ms);
  ASSERT_EQ(h.session.sent.size(), 2u);
  EXPECT_EQ(h.session.sent[0]["type"], "block:sh_msg_start");
  EXPECT_EQ(h.session.sent[1]["type"], "block:sh_msg_result");
  EXPECT_EQ(h.session.sent[1]["payload"]["content"].get<std::string>().rfind(
                "Error creating process: ", 0),
            0u);
}

TEST_F(BlockHandlers, KeyboardFeedsTheBlockWhicheverRequestStartedIt) {
  ASSERT_TRUE(h.run(handle_block_execute(
      {{"blockId", "b1"}, {"todoId", "t1"}, {"content", "read x; echo \"got $x\""}}, h.session)));
  ASSERT_TRUE(h.run(
      handle_block_keyboard({{"blockId", "b1"}, {"todoId", "t1"}, {"content", "yes"}}, h.session)));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"), "got yes\n");
  EXPECT_TRUE(h.of("block:error_result", "b1").empty());
}

TEST_F(BlockHandlers, KeyboardForNoRunningBlockSendsNothing) {
  for (Json payload :
       {Json{{"blockId", "gone"}, {"content", "x"}}, Json{{"content", "x"}}, Json::object()})
    ASSERT_TRUE(h.run(handle_block_keyboard(payload, h.session)));
  EXPECT_TRUE(h.session.sent.empty());
}

TEST_F(BlockHandlers, KeyboardWithNullContentTypesNothing) {
  ASSERT_TRUE(h.run(handle_block_execute(
      {{"blockId", "b1"}, {"content", "read x; echo \"got [$x]\""}}, h.session)));
  ASSERT_TRUE(h.run(handle_block_keyboard({{"blockId", "b1"}, {"content", nullptr}}, h.session)));
  ASSERT_TRUE(h.run(handle_block_keyboard({{"blockId", "b1"}, {"content", "\n"}}, h.session)));
  ASSERT_TRUE(h.wait_done("b1"));
  EXPECT_EQ(h.joined("b1"), "got []\n");
  EXPECT_TRUE(h.of("block:error_result", "b1").empty());
}

TEST_F(BlockHandlers, KeyboardWithContentThatIsNoTextGetsTheErrorReply) {
  ASSERT_TRUE(h.run(
      handle_block_keyboard({{"blockId", "b1"}, {"todoId", "t1"}, {"content", 5}}, h.session)));
  ASSERT_EQ(h.session.sent.size(), 1u);
  EXPECT_EQ(h.session.sent[0]["type"], "block:error_result");
  EXPECT_EQ(h.session.sent[0]["payload"]["error"].get<std::string>().rfind(
                "'content' must be text, got 5\n\nStacktrace:\n", 0),
            0u);
}

TEST_F(BlockHandlers, RefreshAnswersRefreshingWithAnEmptyMessageId) {
  ASSERT_TRUE(h.run(handle_block_refresh(
      {{"blockId", "b1"}, {"todoId", "t1"}, {"data", "whatever"}}, h.session)));
  EXPECT_EQ(h.session.sent, (std::vector<Json>{{{"type", "block:sh_msg_result"},
                                                {"payload",
                                                 {{"todoId", "t1"},
                                                  {"messageId", ""},
                                                  {"blockId", "b1"},
                                                  {"content", "REFRESHING"}}}}}));
}

// A burst of blocks: each marks its start and its end in one file, so the file tells how many
// ran at once.
class BlockBurst : public BlockHandlers {
 protected:
  Json block(int i) {
    const std::string f = (dir_.path() / "marks").string();
    return {{"blockId", "b" + std::to_string(i)},
            {"messageId", "m"},
            {"todoId", "t"},
            {"content", "echo + >> '" + f + "'; sleep 0.1; echo - >> '" + f + "'"}};
  }
  std::size_t most_at_once() {
    std::ifstream in(dir_.path() / "marks");
    std::size_t now = 0, most = 0;
    for (std::string mark; in >> mark;) {
      now = mark == "+" ? now + 1 : now - 1;
      most = std::max(most, now);
    }
    return most;
  }
  std::size_t done() const {
    std::size_t n = 0;
    for (const auto& m : h.session.sent) n += m["type"] == "block:sh_done";
    return n;
  }
  TempDir dir_;
};

TEST_F(BlockBurst, RunsAtMostTheBoundAtOnceAndARequestBehindItIsAnsweredAtOnce) {
  constexpr int kBlocks = 120;
  ShellOptions options;
  options.max_running = 8;
  for (int i = 0; i < kBlocks; ++i) h.start(run_block_execute(block(i), h.session, options));
  const auto asked = std::chrono::steady_clock::now();
  h.start(handle_block_refresh({{"blockId", "cheap"}, {"todoId", "t"}}, h.session));
  ASSERT_TRUE(h.run_until([&] { return !h.contents("cheap").empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms)
      << "a cheap request waited behind the burst";
  ASSERT_TRUE(h.run_until([&] { return done() == kBlocks; }, 60s));
  EXPECT_LE(most_at_once(), 8u);
  EXPECT_GE(most_at_once(), 2u);
}

TEST_F(BlockBurst, BlocksBeyondTheWaitingRoomAreRefusedWithAClearError) {
  ShellOptions options;
  options.max_running = 1;
  options.max_waiting = 2;
  for (int i = 0; i < 5; ++i) h.start(run_block_execute(block(i), h.session, options));
  ASSERT_TRUE(h.run_until([&] { return done() == 3; }, 30s));
  for (int i : {3, 4}) {
    auto out = h.contents("b" + std::to_string(i));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("Error creating process: Too many shell blocks are waiting to run", 0),
              0u)
        << out[0];
    EXPECT_FALSE(h.done("b" + std::to_string(i)));
  }
  EXPECT_EQ(most_at_once(), 1u);
}

TEST_F(BlockBurst, InputForAWaitingBlockReachesItOnceItRuns) {
  ShellOptions options;
  options.max_running = 1;
  h.start(run_block_execute(block(0), h.session, options));
  h.start(run_block_execute({{"blockId", "reader"}, {"content", "read x; echo \"got $x\""}},
                            h.session, options));
  h.start(handle_block_keyboard({{"blockId", "reader"}, {"content", "hi"}}, h.session));
  ASSERT_TRUE(h.run_until([&] { return h.done("reader"); }, 30s));
  EXPECT_EQ(h.joined("reader"), "got hi\n");
}

}  // namespace
}  // namespace corvane::testing
