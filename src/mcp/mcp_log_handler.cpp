#include "mcp/mcp_log_handler.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdio>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane {

namespace {

std::atomic<std::shared_ptr<const McpEventCallback>> g_callback;

spdlog::level::level_enum spd_level(const std::string& severity) {
  if (severity == "critical") return spdlog::level::critical;
  if (severity == "error") return spdlog::level::err;
  if (severity == "warning") return spdlog::level::warn;
  if (severity == "debug") return spdlog::level::debug;
  return spdlog::level::info;
}

// Text of a value that may be a string.
std::string plain_text(const Json& v) { return as_text(v); }

}  // namespace

void set_mcp_callback(McpEventCallback callback) {
  if (!callback) return;
  g_callback.store(std::make_shared<const McpEventCallback>(std::move(callback)));
}

void reset_mcp_callback() { g_callback.store(nullptr); }

void emit_mcp_event(const Json& record) {
  auto cb = g_callback.load();
  if (cb) (*cb)(record);
}

std::string mcp_level_severity(const std::string& level) {
  std::string upper = to_upper(level);
  if (upper == "CRITICAL") return "critical";
  if (upper == "ERROR") return "error";
  if (upper == "WARNING" || upper == "WARN") return "warning";
  if (upper == "DEBUG" || upper == "TRACE") return "debug";
  return "info";
}

MCPLogHandler::MCPLogHandler() : logger_(log::get("mcp-log-handler")) {
  logger_->info("MCPLogHandler initialized");
}

void MCPLogHandler::mcp_log_handler(const Json& message) const {
  try {
    Json data;
    Json level;
    Json logger;
    if (message.is_object()) {
      data = message.contains("data") ? message["data"] : message;
      level = get_or(message, "level", nullptr);
      logger = get_or(message, "logger", nullptr);
    } else {
      data = message;
    }

    std::string level_upper = level.is_null() ? std::string() : plain_text(level);
    if (level_upper.empty()) level_upper = "INFO";
    level_upper = to_upper(level_upper);
    std::string logger_name = logger.is_null() ? std::string() : plain_text(logger);
    if (logger_name.empty()) logger_name = "mcp-server";

    std::string msg;
    Json extra = nullptr;
    if (data.is_object()) {
      bool found = false;
      for (const char* key : {"msg", "message", "data"}) {
        auto it = data.find(key);
        if (it != data.end() && truthy(*it)) {
          msg = plain_text(*it);
          found = true;
          break;
        }
      }
      if (!found) msg = dump_utf8(data);
      // The record's extra members would be attached as fields of the log record; the log
      // format shows none, so only the event carries them.
      extra = get_or(data, "extra", nullptr);
    } else {
      msg = plain_text(data);
    }

    log::get("mcp." + logger_name)
        ->log(spd_level(mcp_level_severity(level_upper)), "[MCP-{}] {}", logger_name, msg);
    logger_->debug("Processed MCP log: level={}, logger={}, msg={}", level_upper, logger_name, msg);

    Json record = {{"type", "log"},
                   {"level", to_lower(level_upper)},
                   {"logger", logger_name},
                   {"message", msg},
                   {"extra", extra.is_object() ? extra : Json(nullptr)}};
    emit_mcp_event(record);
  } catch (const std::exception& e) {
    logger_->error("Error handling MCP log message: {}", e.what());
    log::get("corvane-mcp")->error("Error handling MCP log message: {}", e.what());
  }
}

void MCPLogHandler::mcp_message_handler(const mcp::ServerMessage& message) const {
  using Kind = mcp::ServerMessage::Kind;
  try {
    const char* kind = message.kind == Kind::notification ? "notification"
                       : message.kind == Kind::request    ? "request"
                                                          : "error";
    std::string text = message.kind == Kind::error ? message.error_text : dump_utf8(message.raw);
    logger_->debug("Raw MCP message received: {} - {}", kind, text);
    std::string line = fmt::format("Raw MCP message received: {} - {}\n", kind, text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    switch (message.kind) {
      case Kind::error: {
        const std::string& error_msg = message.error_text;
        log::get("mcp.stdout")->warn("[MCP Non-JSON stdout] {}", error_msg);
        logger_->warn("Non-JSON stdout from MCP server: {}", error_msg);
        emit_mcp_event({{"type", "stdout_error"},
                        {"level", "warning"},
                        {"logger", "stdout"},
                        {"message", error_msg},
                        {"raw_exception", message.error_kind}});
        break;
      }
      case Kind::notification: {
        std::string notification_type = mcp::schema_type_name(message.method, false);
        log::get("mcp.notifications")->debug("[MCP Notification] {}: {}", notification_type, text);
        logger_->debug("Server notification: {}", notification_type);
        emit_mcp_event({{"type", "notification"},
                        {"level", "debug"},
                        {"logger", "notifications"},
                        {"message", "Received " + notification_type},
                        {"notification_type", notification_type}});
        break;
      }
      case Kind::request: {
        std::string request_type = mcp::schema_type_name(message.method, true);
        log::get("mcp.requests")->debug("[MCP Request] {}: {}", request_type, text);
        logger_->debug("Server request: {}, ID: {}", request_type, as_text(message.id));
        emit_mcp_event({{"type", "request"},
                        {"level", "debug"},
                        {"logger", "requests"},
                        {"message", "Received " + request_type},
                        {"request_type", request_type},
                        {"request_id", message.id}});
        break;
      }
    }
  } catch (const std::exception& e) {
    logger_->error("Error in MCP message handler: {}", e.what());
    log::get("corvane-mcp")->error("Error in MCP message handler: {}", e.what());
  }
}

}  // namespace corvane
