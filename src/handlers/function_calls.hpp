#pragma once
// Function calls from the service's agent and web front end: one handler runs the named edge
// function and answers its result record, or the failure, to the side that asked. Which side
// that is follows from the request's "agentId" alone, not from the request type.
// Handlers run on the edge's loop as tasks of their own and never throw towards the dispatcher
// (a failed send aside).

#include <string>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// Builds the reply to one call. A plain value; any thread.
class FunctionCallResponse {
 public:
  // `agent_id` is null for a call that names no agent; empty text still names one.
  FunctionCallResponse(Json request_id, Json edge_id, Json agent_id);

  // "FUNCTION_CALL_RESULT_AGENT" for an agent request, else "FUNCTION_CALL_RESULT_FRONT"; a
  // null result is left out.
  Json success_response(const Json& result) const;
  Json error_response(const std::string& error) const;

  const Json& request_id() const { return request_id_; }
  const Json& edge_id() const { return edge_id_; }
  const Json& agent_id() const { return agent_id_; }
  bool is_agent_request() const { return is_agent_request_; }

 private:
  Json request_id_;
  Json edge_id_;
  Json agent_id_;
  bool is_agent_request_;
};

// Payload: "requestId", "functionName", "args" (default {}), "agentId", "edgeId".
Task<> handle_function_call_request(Json payload, EdgeSession& client);
Task<> handle_function_call_request_agent(Json payload, EdgeSession& client);
Task<> handle_function_call_request_front(Json payload, EdgeSession& client);

}  // namespace corvane
