#include "edge/dispatch.hpp"

#include <array>

#include "edge/edge.hpp"
#include "handlers/block_handlers.hpp"
#include "handlers/block_save.hpp"
#include "handlers/file_requests.hpp"
#include "handlers/function_calls.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "workspace/context_request.hpp"
#include "workspace/ensure_synced.hpp"

namespace corvane {

namespace {

// A request handler that sees the edge only through the session seam.
template <Handler H>
Task<> session_task(Json payload, CorvaneEdge& edge) {
  return H(std::move(payload), edge);
}

// File reads answer with the result type of the side that asked.
Task<> agent_file_chunk_request(Json payload, EdgeSession& client) {
  return handle_file_chunk_request(std::move(payload), client, wire::EA::FILE_CHUNK_RESULT);
}
Task<> frontend_file_chunk_request(Json payload, EdgeSession& client) {
  return handle_file_chunk_request(std::move(payload), client,
                                   wire::EF::FRONTEND_FILE_CHUNK_RESULT);
}

Task<> edge_config_update(Json payload, CorvaneEdge& edge) {
  return edge.handle_edge_config_update(std::move(payload));
}

// Makes sure the workspace that holds the requested folder is being synchronised.
Task<> workspace_sync_check(Json payload, CorvaneEdge& edge) {
  std::string path = as_text(get_or(payload, "path", "."));
  co_await ensure_workspace_synced(edge, std::move(path));
}

const std::vector<Route>& routes() {
  using namespace wire;
  static const std::vector<Route> table = {
      {S2E::EDGE_CONFIG_UPDATE, {edge_config_update}},
      {FE::EDGE_DIR_LIST, {session_task<handle_todo_dir_list>}},
      {FE::EDGE_CD, {session_task<handle_todo_cd>}},
      {FE::BLOCK_SAVE, {session_task<handle_block_save>}},
      {FE::BLOCK_REFRESH, {session_task<handle_block_refresh>}},
      {FE::BLOCK_EXECUTE, {session_task<handle_block_execute>}},
      {FE::BLOCK_KEYBOARD, {session_task<handle_block_keyboard>}},
      {FE::TASK_ACTION_NEW, {session_task<handle_task_action_new>}},
      {AE::CTX_JULIA_REQUEST, {session_task<handle_ctx_julia_request>}},
      {AE::CTX_WORKSPACE_REQUEST,
       {workspace_sync_check, session_task<handle_ctx_workspace_request>},
       /*payload_must_be_object=*/true},
      {AE::FILE_CHUNK_REQUEST, {session_task<agent_file_chunk_request>}},
      {FE::FRONTEND_FILE_CHUNK_REQUEST, {session_task<frontend_file_chunk_request>}},
      {FE::GET_FOLDERS, {session_task<handle_get_folders>}},
      {AE::FUNCTION_CALL_REQUEST_AGENT, {session_task<handle_function_call_request_agent>}},
      {FE::FUNCTION_CALL_REQUEST_FRONT, {session_task<handle_function_call_request_front>}},
  };
  return table;
}

}  // namespace

const Route* find_route(std::string_view type) {
  for (const auto& r : routes())
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace corvane
