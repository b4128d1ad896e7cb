#include "wire/messages.hpp"

namespace corvane::wire {

namespace {
// "only when non-empty": null, "", [], {}, 0 and false are left out.
void put_if_nonempty(Json& p, const char* key, const Json& v) {
  if (truthy(v)) p[key] = v;
}
// "only when not null"
void put_if_not_null(Json& p, const char* key, const Json& v) {
  if (!v.is_null()) p[key] = v;
}
}  // namespace

Json envelope(std::string_view type, Json payload) {
  Json msg = Json::object();
  msg["type"] = type;
  msg["payload"] = std::move(payload);
  return msg;
}

Json edge_status_msg(const Json& edge_id, const Json& status) {
  return envelope(EF::EDGE_STATUS, {{"edgeId", edge_id}, {"status", status}});
}

Json shell_block_message_result_msg(const Json& todo_id, const Json& block_id, const Json& content,
                                    const Json& message_id) {
  return envelope(EF::BLOCK_SH_MSG_RESULT, {{"todoId", todo_id},
                                            {"messageId", message_id},
                                            {"blockId", block_id},
                                            {"content", content}});
}

Json shell_block_start_result_msg(const Json& todo_id, const Json& block_id, const Json& mode,
                                  const Json& message_id) {
  return envelope(
      EF::BLOCK_SH_MSG_START,
      {{"todoId", todo_id}, {"messageId", message_id}, {"blockId", block_id}, {"mode", mode}});
}

Json shell_block_done_result_msg(const Json& todo_id, const Json& message_id, const Json& block_id,
                                 const Json& mode, const Json& return_code) {
  return envelope(EF::BLOCK_SH_DONE, {{"todoId", todo_id},
                                      {"messageId", message_id},
                                      {"blockId", block_id},
                                      {"mode", mode},
                                      {"return_code", return_code}});
}

Json block_save_result_msg(const Json& block_id, const Json& todo_id, const Json& result,
                           const Json& request_id) {
  return envelope(
      EF::BLOCK_SAVE_RESULT,
      {{"blockId", block_id}, {"todoId", todo_id}, {"result", result}, {"requestId", request_id}});
}

Json block_error_result_msg(const Json& block_id, const Json& todo_id, const Json& error) {
  return envelope(EF::BLOCK_ERROR_RESULT,
                  {{"blockId", block_id}, {"todoId", todo_id}, {"error", error}});
}

Json block_meta_result_msg(const Json& block_id, const NamedValues& values) {
  Json p = {{"blockId", block_id}};
  for (const auto& [k, v] : values) put_if_not_null(p, k.c_str(), v);
  return envelope(EF::BLOCK_META_RESULT, std::move(p));
}

Json task_action_update_msg(const Json& task_id, const Json& edge_id, const Json& status,
                            const Json& message) {
  Json p = {{"taskId", task_id}, {"edgeId", edge_id}, {"status", status}};
  put_if_nonempty(p, "message", message);
  return envelope(EF::TASK_ACTION_UPDATE, std::move(p));
}

Json dir_list_response_msg(const Json& todo_id, const Json& paths) {
  return envelope(EF::EDGE_DIR_RESPONSE, {{"todoId", todo_id}, {"paths", paths}});
}

Json cd_response_msg(const Json& edge_id, const Json& path, const Json& request_id, bool success,
                     const Json& error) {
  Json p = {{"edgeId", edge_id}, {"path", path}, {"success", success}, {"requestId", request_id}};
  put_if_nonempty(p, "error", error);
  return envelope(EF::EDGE_CD_RESPONSE, std::move(p));
}

Json ctx_julia_result_msg(const Json& todo_id, const Json& message_id, const Json& filepaths,
                          const Json& contents, const Json& error) {
  Json p = {{"todoId", todo_id}, {"messageId", message_id}};
  put_if_nonempty(p, "filepaths", filepaths);
  put_if_nonempty(p, "contents", contents);
  put_if_nonempty(p, "error", error);
  return envelope(EA::CTX_JULIA_RESULT, std::move(p));
}

Json workspace_result_msg(const Json& request_id, const Json& user_id, const Json& agent_id,
                          const Json& project_files, const Json& filtered_files,
                          const Json& filtered_dirs) {
  return envelope(EA::CTX_WORKSPACE_RESULT, {{"requestId", request_id},
                                             {"userId", user_id},
                                             {"agentId", agent_id},
                                             {"project_files", project_files},
                                             {"filtered_files", filtered_files},
                                             {"filtered_dirs", filtered_dirs}});
}

Json file_chunk_result_msg(std::string_view response_type, const Json& content, const Json& error,
                           const Json& full_path, const NamedValues& values) {
  Json p = Json::object();
  for (const auto& [k, v] : values) p[k] = v;
  put_if_not_null(p, "content", content);
  put_if_not_null(p, "error", error);
  put_if_not_null(p, "full_path", full_path);
  return envelope(response_type, std::move(p));
}

Json get_folders_response_msg(const Json& request_id, const Json& edge_id, const Json& folders,
                              const Json& files, const Json& error, const Json& actual_path) {
  Json p = {{"requestId", request_id},
            {"edgeId", edge_id},
            {"folders", folders},
            {"files", files},
            {"error", error}};
  put_if_not_null(p, "actualPath", actual_path);
  return envelope(EF::EDGE_GET_FOLDERS_RESPONSE, std::move(p));
}

Json general_result_msg(std::string_view response_type, const Json& request_id, const Json& edge_id,
                        bool success, const Json& result, const Json& error, const Json& agent_id) {
  Json p = {{"requestId", request_id}, {"edgeId", edge_id}, {"success", success}};
  put_if_not_null(p, "agentId", agent_id);
  put_if_not_null(p, "result", result);
  put_if_not_null(p, "error", error);
  return envelope(response_type, std::move(p));
}

Json function_call_result_msg(const Json& request_id, const Json& edge_id, bool success,
                              const Json& result, const Json& error, const Json& agent_id) {
  return general_result_msg(EA::FUNCTION_CALL_RESULT_AGENT, request_id, edge_id, success, result,
                            error, agent_id);
}

Json function_call_result_front_msg(const Json& request_id, const Json& edge_id, bool success,
                                    const Json& result, const Json& error) {
  return general_result_msg(EF::FUNCTION_CALL_RESULT_FRONT, request_id, edge_id, success, result,
                            error, nullptr);
}

}  // namespace corvane::wire
