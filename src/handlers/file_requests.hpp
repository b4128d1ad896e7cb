#pragma once
// Folder, directory and file requests: browsing folders, listing a folder for a todo, changing
// into a folder (which makes it a workspace), reading a file (office documents as text), and the
// two requests answered with fixed replies. Each handler runs on the edge's loop as a task of its
// own, replies through the session and never throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// Files larger than this are not read.
inline constexpr std::uintmax_t MAX_FILE_READ_BYTES = 100000;

// The user's home folder (absolute) when it is an existing folder, else the current folder.
std::string get_platform_default_directory();
// The platform default for ".", "" (and a missing path); any other path unchanged.
std::string get_path_or_platform_default(const std::string& path);

Task<> handle_get_folders(Json payload, EdgeSession& client);
Task<> handle_todo_dir_list(Json payload, EdgeSession& client);
Task<> handle_todo_cd(Json payload, EdgeSession& client);
// `response_type` is "file:chunk_result", or "frontend:file_chunk_result" for the front end.
Task<> handle_file_chunk_request(Json payload, EdgeSession& client,
                                 std::string_view response_type = "file:chunk_result");
Task<> handle_task_action_new(Json payload, EdgeSession& client);
Task<> handle_ctx_julia_request(Json payload, EdgeSession& client);

}  // namespace corvane
