#include "handlers/block_handlers.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "handlers/request_fields.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"

namespace corvane {

using namespace wire;
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

std::string text_member(const Json& value, const char* name) {
  if (!value.is_string()) throw Error(fmt::format("{} is not a text: {}", name, py_repr(value)));
  return value.get<std::string>();
}

}  // namespace

Task<> run_block_execute(Json payload, EdgeSession& client, ShellOptions options) {
  const Json block_id = get_or(payload, "blockId", nullptr);
  const Json message_id = get_or(payload, "messageId", "");
  const Json content = get_or(payload, "content", "");
  const Json todo_id = get_or(payload, "todoId", "");
  const Json root_path = get_or(payload, "rootPath", "");
  logger()->info("handle_block_execute: {}", py_repr(payload));
  // Sent before anything else, so it always precedes the block's output.
  co_await client.send_response(
      shell_block_start_result_msg(todo_id, block_id, "execute", message_id));
  std::string error;
  try {
    if (block_id.is_null()) throw Error("No blockId given");
    text_member(block_id, "blockId");
    // Null means the default, as in the other requests: 120 s, no command, the current folder.
    const Json timeout = seconds_member(payload, "timeout", 120);
    std::string command = content.is_null() ? std::string() : text_member(content, "content");
    std::string dir = root_path.is_null() ? std::string() : text_member(root_path, "rootPath");
    ShellProcess runner(std::move(options));
    logger()->debug("Executing shell block with content: {}...", utf8_prefix(command, 20));
    // Returns once the child and its tasks are started; they report on their own.
    co_await runner.execute_block(block_id.get<std::string>(), std::move(command), client, todo_id,
                                  message_id, timeout, std::move(dir));
  } catch (const std::exception& e) {
    logger()->error("Error executing command: {}", log_text(e));
    error = error_text(e);
  }
  if (!error.empty())
    co_await client.send_response(block_error_result_msg(block_id, todo_id, error));
}

Task<> handle_block_execute(Json payload, EdgeSession& client) {
  ShellOptions options;
  // Nobody reads this runner's output back: note only that there was some.
  options.keep_output = false;
  co_await run_block_execute(std::move(payload), client, std::move(options));
}

Task<> handle_block_keyboard(Json payload, EdgeSession& client) {
  std::fputs("Handle keyboard events\n", stdout);
  std::fflush(stdout);
  const Json block_id = get_or(payload, "blockId", nullptr);
  const Json content = get_or(payload, "content", "");
  const Json todo_id = get_or(payload, "todoId", "");
  logger()->info("Keyboard event received: {} for block {}", py_str(content), py_str(block_id));
  std::string error;
  try {
    std::string text = content.is_null() ? std::string() : text_member(content, "content");
    if (!block_id.is_string()) {
      // Without a block id there is no block to type into (not even one named "None").
      logger()->warn("Process not found for block {}", py_str(block_id));
    } else {
      ShellProcess runner;
      co_await runner.send_input(block_id.get<std::string>(), std::move(text));
    }
  } catch (const std::exception& e) {
    logger()->error("Error processing key: {}", log_text(e));
    error = error_text(e);
  }
  if (!error.empty())
    co_await client.send_response(block_error_result_msg(block_id, todo_id, error));
}

Task<> handle_block_refresh(Json payload, EdgeSession& client) {
  const Json block_id = get_or(payload, "blockId", nullptr);
  const Json todo_id = get_or(payload, "todoId", "");
  (void)get_or(payload, "data", "");  // read by the protocol, not used
  // The request carries no message id; the output message takes an empty one.
  try {
    co_await client.send_response(
        shell_block_message_result_msg(todo_id, block_id, "REFRESHING", ""));
  } catch (const std::exception& e) {
    logger()->error("Error refreshing block: {}", log_text(e));
  }
}

}  // namespace corvane
