#pragma once
// The wire format between edge and service: every type name, grouped by direction, and the
// builders of every outgoing payload. Builders are pure and return a whole envelope
// {"type", "payload"} ready for send_response.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::wire {

// From the service on connection.
namespace ServerResponse {
inline constexpr std::string_view CONNECTED_FRONTEND = "connected_frontend";
inline constexpr std::string_view CONNECTED_AGENT = "connected_agent";
inline constexpr std::string_view CONNECTED_EDGE = "connected_edge";
}  // namespace ServerResponse
namespace SR = ServerResponse;

// Status words of the edge configuration's "status" (not message types).
namespace EdgeStatus {
inline constexpr std::string_view ONLINE = "ONLINE";
inline constexpr std::string_view OFFLINE = "OFFLINE";
inline constexpr std::string_view CONNECTING = "CONNECTING";
inline constexpr std::string_view ERROR = "ERROR";
}  // namespace EdgeStatus

// From the web front end to the edge.
namespace Front2Edge {
inline constexpr std::string_view TASK_ACTION_NEW = "task_action:new";
inline constexpr std::string_view EDGE_CD = "edge:cd";
inline constexpr std::string_view EDGE_DIR_LIST = "edge:dir";
inline constexpr std::string_view GET_FOLDERS = "edge:get_folders";
inline constexpr std::string_view BLOCK_REFRESH = "block:refresh";
inline constexpr std::string_view BLOCK_EXECUTE = "block:execute";
inline constexpr std::string_view BLOCK_SAVE = "block:save";
inline constexpr std::string_view BLOCK_KEYBOARD = "block:keyboard";
inline constexpr std::string_view BLOCK_SIGNAL = "block:signal";
inline constexpr std::string_view BLOCK_FILE_WATCH = "block:file_watch";
inline constexpr std::string_view FRONTEND_FILE_CHUNK_REQUEST = "frontend:file_chunk_request";
inline constexpr std::string_view FUNCTION_CALL_REQUEST_FRONT = "FUNCTION_CALL_REQUEST_FRONT";
}  // namespace Front2Edge
namespace FE = Front2Edge;

// From the AI agent to the edge.
namespace Agent2Edge {
inline constexpr std::string_view CTX_JULIA_REQUEST = "ctx:julia_request";
inline constexpr std::string_view CTX_WORKSPACE_REQUEST = "ctx:workspace_request";
inline constexpr std::string_view DIFF_FILE_REQUEST = "diff:file_request";
inline constexpr std::string_view FILE_CHUNK_REQUEST = "file:chunk_request";
inline constexpr std::string_view FUNCTION_CALL_REQUEST_AGENT = "FUNCTION_CALL_REQUEST_AGENT";
}  // namespace Agent2Edge
namespace AE = Agent2Edge;

// From the edge to the AI agent.
namespace Edge2Agent {
inline constexpr std::string_view CTX_JULIA_RESULT = "ctx:julia_result";
inline constexpr std::string_view CTX_WORKSPACE_RESULT = "ctx:workspace_result";
inline constexpr std::string_view DIFF_FILE_RESULT = "diff:file_result";
inline constexpr std::string_view FILE_CHUNK_RESULT = "file:chunk_result";
inline constexpr std::string_view EDGE_DISCONNECTED = "edge:disconnected";
inline constexpr std::string_view FUNCTION_CALL_RESULT_AGENT = "FUNCTION_CALL_RESULT_AGENT";
}  // namespace Edge2Agent
namespace EA = Edge2Agent;

// From the edge to the web front end.
namespace Edge2Front {
inline constexpr std::string_view TASK_ACTION_UPDATE = "task_action:update";
inline constexpr std::string_view EDGE_STATUS = "edge:status";
inline constexpr std::string_view EDGE_DIR_RESPONSE = "edge:dir_response";
inline constexpr std::string_view EDGE_CD_RESPONSE = "edge:cd_response";
inline constexpr std::string_view EDGE_GET_FOLDERS_RESPONSE = "edge:get_folders_response";
inline constexpr std::string_view BLOCK_SAVE_RESULT = "block:save_result";
inline constexpr std::string_view BLOCK_ERROR_RESULT = "block:error_result";
inline constexpr std::string_view BLOCK_META_RESULT = "block:meta_result";
inline constexpr std::string_view BLOCK_FILE_CHANGED = "block:file_changed";
inline constexpr std::string_view FUNCTION_CALL_RESULT_FRONT = "FUNCTION_CALL_RESULT_FRONT";
inline constexpr std::string_view BLOCK_SH_MSG_RESULT = "block:sh_msg_result";
inline constexpr std::string_view BLOCK_SH_MSG_START = "block:sh_msg_start";
inline constexpr std::string_view BLOCK_SH_DONE = "block:sh_done";
inline constexpr std::string_view FRONTEND_FILE_CHUNK_RESULT = "frontend:file_chunk_result";
}  // namespace Edge2Front
namespace EF = Edge2Front;

// From the edge to both front end and agent.
namespace Edge2FrontAgent {
inline constexpr std::string_view WORKSPACE_FILE_CREATE_SYNC = "workspace:file_create_sync";
inline constexpr std::string_view WORKSPACE_FILE_MODIFY_SYNC = "workspace:file_modify_sync";
inline constexpr std::string_view WORKSPACE_FILE_DELETE_SYNC = "workspace:file_delete_sync";
inline constexpr std::string_view WORKSPACE_FILE_DONE = "workspace:file_done";
}  // namespace Edge2FrontAgent
namespace EFA = Edge2FrontAgent;

// From the service itself to the edge.
namespace Server2Edge {
inline constexpr std::string_view EDGE_CONFIG_UPDATE = "edge:config_update";
}  // namespace Server2Edge
namespace S2E = Server2Edge;

// The type the service uses for errors; it belongs to no group.
inline constexpr std::string_view ERROR_TYPE = "ERROR";

// Named values in the order given (for the builders that take "any number of named values").
using NamedValues = std::vector<std::pair<std::string, Json>>;

// {"type": type, "payload": payload}
Json envelope(std::string_view type, Json payload);

Json edge_status_msg(const Json& edge_id, const Json& status);
Json shell_block_message_result_msg(const Json& todo_id, const Json& block_id, const Json& content,
                                    const Json& message_id);
Json shell_block_start_result_msg(const Json& todo_id, const Json& block_id, const Json& mode,
                                  const Json& message_id);
Json shell_block_done_result_msg(const Json& todo_id, const Json& message_id, const Json& block_id,
                                 const Json& mode, const Json& return_code);
Json block_save_result_msg(const Json& block_id, const Json& todo_id, const Json& result,
                           const Json& request_id = nullptr);
Json block_error_result_msg(const Json& block_id, const Json& todo_id, const Json& error);
Json block_meta_result_msg(const Json& block_id, const NamedValues& values = {});
Json task_action_update_msg(const Json& task_id, const Json& edge_id, const Json& status,
                            const Json& message = nullptr);
Json dir_list_response_msg(const Json& todo_id, const Json& paths);
Json cd_response_msg(const Json& edge_id, const Json& path, const Json& request_id,
                     bool success = true, const Json& error = nullptr);
Json ctx_julia_result_msg(const Json& todo_id, const Json& message_id,
                          const Json& filepaths = nullptr, const Json& contents = nullptr,
                          const Json& error = nullptr);
Json workspace_result_msg(const Json& request_id, const Json& user_id, const Json& agent_id,
                          const Json& project_files, const Json& filtered_files,
                          const Json& filtered_dirs);
Json file_chunk_result_msg(std::string_view response_type, const Json& content = nullptr,
                           const Json& error = nullptr, const Json& full_path = nullptr,
                           const NamedValues& values = {});
Json get_folders_response_msg(const Json& request_id, const Json& edge_id, const Json& folders,
                              const Json& files, const Json& error = nullptr,
                              const Json& actual_path = nullptr);
Json general_result_msg(std::string_view response_type, const Json& request_id, const Json& edge_id,
                        bool success, const Json& result = nullptr, const Json& error = nullptr,
                        const Json& agent_id = nullptr);
Json function_call_result_msg(const Json& request_id, const Json& edge_id, bool success,
                              const Json& result = nullptr, const Json& error = nullptr,
                              const Json& agent_id = nullptr);
Json function_call_result_front_msg(const Json& request_id, const Json& edge_id, bool success,
                                    const Json& result = nullptr, const Json& error = nullptr);

}  // namespace corvane::wire
