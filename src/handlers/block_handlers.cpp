#include "handlers/block_handlers.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "wire/request_fields.hpp"

namespace corvane {

using namespace wire;
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

// "block:execute". The ids go back in the replies as received; the block runs under its id
// only when that is text.
struct BlockExecuteRequest {
  Json block_id;
  Json message_id;
  Json todo_id;
  std::optional<std::string> block;
  std::string content;
  std::string root_path;  // the working directory; empty for the edge's own
  Json timeout;           // seconds
  wire::FieldFailure failure;
};

BlockExecuteRequest read_block_execute(const Json& payload) {
  wire::RequestFields in(payload);
  BlockExecuteRequest r;
  r.block_id = in.echo("blockId");
  r.message_id = in.echo("messageId", "");
  r.todo_id = in.echo("todoId", "");
  r.block = in.optional_text("blockId");
  r.timeout = in.seconds("timeout", 120);
  r.content = in.text("content");
  r.root_path = in.text("rootPath");
  r.failure = in.failure();
  return r;
}

// "block:keyboard".
struct BlockKeyboardRequest {
  Json block_id;
  Json todo_id;
  std::optional<std::string> block;
  std::string content;  // the typed text
  wire::FieldFailure failure;
};

BlockKeyboardRequest read_block_keyboard(const Json& payload) {
  wire::RequestFields in(payload);
  BlockKeyboardRequest r;
  r.block_id = in.echo("blockId");
  r.todo_id = in.echo("todoId", "");
  r.content = in.text("content");
  r.block = in.optional_text("blockId");
  r.failure = in.failure();
  return r;
}

}  // namespace

Task<> run_block_execute(Json payload, EdgeSession& client, ShellOptions options) {
  BlockExecuteRequest request = read_block_execute(payload);
  logger()->info("handle_block_execute: {}", py_repr(payload));
  // Sent before anything else, so it always precedes the block's output.
  co_await client.send_response(shell_block_start_result_msg(request.todo_id, request.block_id,
                                                             "execute", request.message_id));
  std::string error;
  try {
    if (request.block_id.is_null()) throw Error("No blockId given");
    request.failure.raise();
    ShellProcess runner(std::move(options));
    logger()->debug("Executing shell block with content: {}...", utf8_prefix(request.content, 20));
    // Returns once the child and its tasks are started; they report on their own.
    co_await runner.execute_block(*request.block, std::move(request.content), client,
                                  request.todo_id, request.message_id, request.timeout,
                                  std::move(request.root_path));
  } catch (const std::exception& e) {
    logger()->error("Error executing command: {}", log_text(e));
    error = error_text(e);
  }
  if (!error.empty())
    co_await client.send_response(block_error_result_msg(request.block_id, request.todo_id, error));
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
  BlockKeyboardRequest request = read_block_keyboard(payload);
  logger()->info("Keyboard event received: {} for block {}", request.content,
                 py_str(request.block_id));
  std::string error;
  try {
    request.failure.raise();
    if (!request.block) {
      // Without a block id there is no block to type into (not even one named "None").
      logger()->warn("Process not found for block {}", py_str(request.block_id));
    } else {
      ShellProcess runner;
      co_await runner.send_input(*request.block, std::move(request.content));
    }
  } catch (const std::exception& e) {
    logger()->error("Error processing key: {}", log_text(e));
    error = error_text(e);
  }
  if (!error.empty())
    co_await client.send_response(block_error_result_msg(request.block_id, request.todo_id, error));
}

Task<> handle_block_refresh(Json payload, EdgeSession& client) {
  // The request's "data" is not used.
  wire::RequestFields in(payload);
  const Json block_id = in.echo("blockId");
  const Json todo_id = in.echo("todoId", "");
  // The request carries no message id; the output message takes an empty one.
  try {
    co_await client.send_response(
        shell_block_message_result_msg(todo_id, block_id, "REFRESHING", ""));
  } catch (const std::exception& e) {
    logger()->error("Error refreshing block: {}", log_text(e));
  }
}

}  // namespace corvane
