#include "handlers/function_calls.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "handlers/edge_functions.hpp"
#include "mcp/mcp_config.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"

namespace corvane {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

}  // namespace

FunctionCallResponse::FunctionCallResponse(Json request_id, Json edge_id, Json agent_id)
    : request_id_(std::move(request_id)),
      edge_id_(std::move(edge_id)),
      agent_id_(std::move(agent_id)),
      is_agent_request_(!agent_id_.is_null()) {}

Json FunctionCallResponse::success_response(const Json& result) const {
  if (is_agent_request_)
    return wire::function_call_result_msg(request_id_, edge_id_, true, result, nullptr, agent_id_);
  return wire::function_call_result_front_msg(request_id_, edge_id_, true, result, nullptr);
}

Json FunctionCallResponse::error_response(const std::string& error) const {
  if (is_agent_request_)
    return wire::function_call_result_msg(request_id_, edge_id_, false, nullptr, error, agent_id_);
  return wire::function_call_result_front_msg(request_id_, edge_id_, false, nullptr, error);
}

Task<> handle_function_call_request(Json payload, EdgeSession& client) {
  const Json request_id = get_or(payload, "requestId", nullptr);
  const Json function_name = get_or(payload, "functionName", nullptr);
  Json args = get_or(payload, "args", Json::object());
  const Json agent_id = get_or(payload, "agentId", nullptr);
  const Json edge_id = get_or(payload, "edgeId", nullptr);
  const FunctionCallResponse response(request_id, edge_id, agent_id);

  const bool from_agent = agent_id.is_string() && !agent_id.get_ref<const std::string&>().empty();
  const char* side = from_agent ? "agent" : "frontend";
  // The arguments may carry an MCP server's environment, which is where its secrets live.
  logger()->info("{} function call request: {} with args: {}", from_agent ? "Agent" : "Frontend",
                 py_str(function_name), py_repr(with_secrets_masked(args)));

  Json reply;
  std::optional<std::string> failure;
  try {
    Json result = co_await _execute_function(py_str(function_name), std::move(args), client);
    reply = response.success_response(result);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    logger()->error("Error processing {} function call: {}", side, log_text(e));
    failure = error_text(e);
  }
  if (failure) reply = response.error_response(*failure);
  co_await client.send_response(std::move(reply));
}

Task<> handle_function_call_request_agent(Json payload, EdgeSession& client) {
  return handle_function_call_request(std::move(payload), client);
}

Task<> handle_function_call_request_front(Json payload, EdgeSession& client) {
  return handle_function_call_request(std::move(payload), client);
}

}  // namespace corvane
