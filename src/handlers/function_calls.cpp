#include "handlers/function_calls.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "handlers/edge_functions.hpp"
#include "mcp/mcp_config.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "wire/request_fields.hpp"

namespace corvane {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

// "FUNCTION_CALL_REQUEST_AGENT" and "FUNCTION_CALL_REQUEST_FRONT". The ids go back in the reply
// as received; a call that names an agent (any value but null) is answered to the agent.
struct FunctionCallRequest {
  Json request_id;
  Json edge_id;
  Json agent_id;
  std::string function_name;
  Json args;  // the named arguments as sent; binding them checks them against the function's
  wire::FieldFailure failure;
};

FunctionCallRequest read_function_call_request(const Json& payload) {
  wire::RequestFields in(payload);
  FunctionCallRequest r;
  r.request_id = in.echo("requestId");
  r.edge_id = in.echo("edgeId");
  r.agent_id = in.echo("agentId");
  r.function_name = in.required_text("functionName");
  r.args = in.echo("args", Json::object());
  r.failure = in.failure();
  return r;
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
  FunctionCallRequest request = read_function_call_request(payload);
  const FunctionCallResponse response(request.request_id, request.edge_id, request.agent_id);

  const Json& agent_id = request.agent_id;
  const bool from_agent = agent_id.is_string() && !agent_id.get_ref<const std::string&>().empty();
  const char* side = from_agent ? "agent" : "frontend";
  // The arguments may carry an MCP server's environment, which is where its secrets live.
  logger()->info("{} function call request: {} with args: {}", from_agent ? "Agent" : "Frontend",
                 request.function_name, py_repr(with_secrets_masked(request.args)));

  Json reply;
  std::optional<std::string> failure;
  try {
    request.failure.raise();
    Json result = co_await execute_function(request.function_name, std::move(request.args), client);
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
