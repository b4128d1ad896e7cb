#include "mcp/mcp_log_handler.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <vector>

#include "core/logging.hpp"

namespace corvane {
namespace {

// Records what reaches one logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

std::vector<Json>& events() {
  static std::vector<Json> e;
  return e;
}

class McpLogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mcp_callback([](const Json& r) { events().push_back(r); });
    events().clear();
    log::set_debug(true);
  }
  void TearDown() override {
    reset_mcp_callback();
    for (auto& [logger, sink] : attached_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    log::set_debug(false);
  }
  std::shared_ptr<CaptureSink> capture(const std::string& logger_name) {
    auto sink = std::make_shared<CaptureSink>();
    auto logger = log::get(logger_name);
    logger->set_level(spdlog::level::trace);
    logger->sinks().push_back(sink);
    attached_.emplace_back(logger, sink);
    return sink;
  }
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::sink_ptr>> attached_;
  MCPLogHandler handler_;
};

struct LogCase {
  const char* name;
  Json message;
  std::string logger;  // the "mcp.{logger}" it is written to
  spdlog::level::level_enum severity;
  Json record;
};

class McpLogRecordTest : public McpLogHandlerTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(McpLogRecordTest, LogsAtMappedSeverityAndHandsOnTheRecord) {
  const auto& c = GetParam();
  auto sink = capture("mcp." + c.logger);
  handler_.mcp_log_handler(c.message);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].level, c.severity);
  EXPECT_EQ(sink->lines[0].text,
            "[MCP-" + c.logger + "] " + c.record["message"].get<std::string>());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], c.record);
  EXPECT_EQ(events()[0].dump(), c.record.dump()) << "member order";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, McpLogRecordTest,
    ::testing::Values(
        LogCase{"WarningWithObjectAndExtra",
                {{"level", "warning"},
                 {"logger", "db"},
                 {"data", {{"msg", "slow query"}, {"extra", {{"ms", 900}}}}}},
                "db",
                spdlog::level::warn,
                {{"type", "log"},
                 {"level", "warning"},
                 {"logger", "db"},
                 {"message", "slow query"},
                 {"extra", {{"ms", 900}}}}},
        LogCase{"TextWithoutLevelOrLogger",
                {{"data", "hello"}},
                "mcp-server",
                spdlog::level::info,
                {{"type", "log"},
                 {"level", "info"},
                 {"logger", "mcp-server"},
                 {"message", "hello"},
                 {"extra", nullptr}}},
        LogCase{"NoticeLoggedAtInfoKeepsItsName",
                {{"level", "notice"}, {"data", "n"}},
                "mcp-server",
                spdlog::level::info,
                {{"type", "log"},
                 {"level", "notice"},
                 {"logger", "mcp-server"},
                 {"message", "n"},
                 {"extra", nullptr}}},
        LogCase{"EmptyMsgFallsBackToMessage",
                {{"level", "ERROR"}, {"logger", "x"}, {"data", {{"msg", ""}, {"message", "boom"}}}},
                "x",
                spdlog::level::err,
                {{"type", "log"},
                 {"level", "error"},
                 {"logger", "x"},
                 {"message", "boom"},
                 {"extra", nullptr}}},
        LogCase{"ObjectWithoutTextIsRendered",
                {{"level", "debug"}, {"data", {{"a", 1}}}},
                "mcp-server",
                spdlog::level::debug,
                {{"type", "log"},
                 {"level", "debug"},
                 {"logger", "mcp-server"},
                 {"message", "{\"a\":1}"},
                 {"extra", nullptr}}},
        LogCase{"EmptyLevelAndLoggerTakeDefaults",
                {{"level", ""}, {"logger", ""}, {"data", 42}},
                "mcp-server",
                spdlog::level::info,
                {{"type", "log"},
                 {"level", "info"},
                 {"logger", "mcp-server"},
                 {"message", "42"},
                 {"extra", nullptr}}},
        LogCase{"ExtraThatIsNotAnObjectIsNull",
                {{"level", "critical"}, {"logger", "k"}, {"data", {{"msg", "m"}, {"extra", "x"}}}},
                "k",
                spdlog::level::critical,
                {{"type", "log"},
                 {"level", "critical"},
                 {"logger", "k"},
                 {"message", "m"},
                 {"extra", nullptr}}},
        LogCase{"BareValueIsTheData",
                Json("just text"),
                "mcp-server",
                spdlog::level::info,
                {{"type", "log"},
                 {"level", "info"},
                 {"logger", "mcp-server"},
                 {"message", "just text"},
                 {"extra", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpLevelSeverity, MapsEveryNameOfTheTable) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"CRITICAL", "critical"}, {"error", "error"},   {"WARNING", "warning"}, {"warn", "warning"},
      {"INFO", "info"},         {"debug", "debug"},   {"TRACE", "debug"},     {"NOTICE", "info"},
      {"alert", "info"},        {"EMERGENCY", "info"}};
  for (const auto& [name, severity] : table) EXPECT_EQ(mcp_level_severity(name), severity) << name;
}

TEST_F(McpLogHandlerTest, NonProtocolOutputBecomesStdoutError) {
  auto sink = capture("mcp.stdout");
  mcp::ServerMessage m;
  m.kind = mcp::ServerMessage::Kind::error;
  m.server_id = "s";
  m.error_kind = "ParseError";
  m.error_text = "MCP server 's' wrote a line that is not JSON: oops";
  handler_.mcp_message_handler(m);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (Json{{"type", "stdout_error"},
                               {"level", "warning"},
                               {"logger", "stdout"},
                               {"message", m.error_text},
                               {"raw_exception", "ParseError"}}));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0].level, spdlog::level::warn);
  EXPECT_EQ(sink->lines[0].text, "[MCP Non-JSON stdout] " + m.error_text);
}

TEST_F(McpLogHandlerTest, NotificationsAndRequestsCarryTheirSchemaTypeNames) {
  mcp::ServerMessage n;
  n.kind = mcp::ServerMessage::Kind::notification;
  n.method = "notifications/tools/list_changed";
  n.raw = {{"jsonrpc", "2.0"}, {"method", n.method}};
  handler_.mcp_message_handler(n);
  mcp::ServerMessage r;
  r.kind = mcp::ServerMessage::Kind::request;
  r.method = "sampling/createMessage";
  r.id = "srv-7";
  r.raw = {{"jsonrpc", "2.0"}, {"id", "srv-7"}, {"method", r.method}};
  handler_.mcp_message_handler(r);
  mcp::ServerMessage u;
  u.kind = mcp::ServerMessage::Kind::notification;
  u.method = "notifications/custom/thing";
  u.raw = {{"jsonrpc", "2.0"}, {"method", u.method}};
  handler_.mcp_message_handler(u);

  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[0], (Json{{"type", "notification"},
                               {"level", "debug"},
                               {"logger", "notifications"},
                               {"message", "Received ToolListChangedNotification"},
                               {"notification_type", "ToolListChangedNotification"}}));
  EXPECT_EQ(events()[1], (Json{{"type", "request"},
                               {"level", "debug"},
                               {"logger", "requests"},
                               {"message", "Received CreateMessageRequest"},
                               {"request_type", "CreateMessageRequest"},
                               {"request_id", "srv-7"}}));
  EXPECT_EQ(events()[2]["notification_type"], "notifications/custom/thing");
}

TEST_F(McpLogHandlerTest, ThrowingCallbackIsLoggedNotPropagated) {
  auto sink = capture("mcp-log-handler");
  set_mcp_callback([](const Json&) { throw std::runtime_error("front end gone"); });
  EXPECT_NO_THROW(handler_.mcp_log_handler(Json{{"data", "x"}}));
  set_mcp_callback([](const Json& r) { events().push_back(r); });
  bool logged = false;
  for (const auto& l : sink->lines)
    if (l.level == spdlog::level::err && l.text == "Error handling MCP log message: front end gone")
      logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace corvane
