#include "handlers/file_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "handlers/blocking.hpp"
#include "handlers/office_document.hpp"
#include "handlers/path_resolution.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "wire/request_fields.hpp"
#include "workspace/ensure_synced.hpp"
#include "workspace/path_access.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("corvane-edge"); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// "{full}" made absolute, symbolic links resolved as far as the path exists.
std::string real_path(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(abspath(path), ec);
  return ec ? abspath(path) : real.string();
}

std::string kb(std::uintmax_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0);
}

std::string commas(std::uintmax_t n) { return with_commas(static_cast<std::int64_t>(n)); }

// Every CR LF pair and every lone CR becomes LF.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string read_file_bytes(const std::string& path, std::uintmax_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("Cannot open file: {}", path));
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw Error(fmt::format("Cannot read file: {}", path));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string too_large_text(const std::string& full_path, std::uintmax_t size) {
  return fmt::format(
      "File too large to read: {} File size: {} bytes ({} KB) Maximum allowed: {} bytes ({} KB)",
      full_path, commas(size), kb(size), commas(MAX_FILE_READ_BYTES), kb(MAX_FILE_READ_BYTES));
}

// "file:chunk_request" and "frontend:file_chunk_request".
struct FileChunkRequest {
  std::string path;
  std::string root_path;
  std::vector<std::string> fallback_root_paths;
  wire::FieldFailure failure;
};

FileChunkRequest read_file_chunk_request(const Json& payload) {
  wire::RequestFields in(payload);
  FileChunkRequest r;
  r.path = in.text("path");
  r.root_path = in.text("rootPath");
  r.fallback_root_paths = in.text_list("fallbackRootPaths");
  r.failure = in.failure();
  return r;
}

// What a file read replies, beside the request's own members.
struct ChunkReply {
  Json content = nullptr;
  Json error = nullptr;
  Json full_path = nullptr;
  Json content_type = nullptr;
};

Task<ChunkReply> read_file_chunk(const FileChunkRequest& request, EdgeSession& client) {
  request.failure.raise();
  const std::string& path = request.path;
  const std::string& root_path = request.root_path;
  const std::vector<std::string>& fallbacks = request.fallback_root_paths;

  ChunkReply reply;
  const std::string full_path = abspath(resolve_file_path(path, root_path, fallbacks));
  if (!is_path_allowed(full_path, client.edge_config().workspace_paths()))
    throw Error(fmt::format("No permission to access the given file {}", full_path));

  co_await ensure_workspace_synced(client, full_path);

  std::error_code ec;
  auto status = fs::status(full_path, ec);
  if (!fs::exists(status)) {
    std::vector<std::string> roots;
    if (!root_path.empty()) roots.push_back(root_path);
    roots.insert(roots.end(), fallbacks.begin(), fallbacks.end());
    reply.error = fmt::format("File not found: {} (roots: {})", path, quoted_list(roots));
    co_return reply;
  }

  if (fs::is_directory(status)) {
    // Sorted by name, then folders marked: build, build.gradle (not build.gradle, build/).
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& entry : fs::directory_iterator(full_path)) {
      std::error_code dir_ec;
      names.emplace_back(entry.path().filename().string(), entry.is_directory(dir_ec));
    }
    std::sort(names.begin(), names.end());
    std::string content;
    for (const auto& [name, is_dir] : names) {
      if (!content.empty()) content += '\n';
      content += name;
      if (is_dir) content += '/';
    }
    reply.full_path = full_path;
    reply.content = content;
    co_return reply;
  }

  std::uintmax_t size = fs::file_size(full_path);  // throws for what is not a regular file
  if (size > MAX_FILE_READ_BYTES) {
    logger()->warn(too_large_text(full_path, size));
    reply.error = too_large_text(full_path, size);
    co_return reply;
  }

  std::string content;
  std::string lower = to_lower(full_path);
  if (ends_with(lower, ".docx")) {
    content = co_await run_blocking([&] { return extract_docx_content(full_path); });
    reply.content_type = "docx-xml";
    logger()->info("DOCX content extracted as XML, size: {} chars", commas(utf8_length(content)));
  } else if (ends_with(lower, ".xlsx")) {
    content = co_await run_blocking([&] { return extract_xlsx_content(full_path); });
    reply.content_type = "xlsx-xml";
    logger()->info("Excel content extracted as XML, size: {} chars", commas(utf8_length(content)));
  } else {
    // The file may have grown since it was measured; never read past the limit.
    std::string bytes = read_file_bytes(full_path, MAX_FILE_READ_BYTES);
    if (bytes.size() > MAX_FILE_READ_BYTES) {
      reply.error = too_large_text(full_path, fs::file_size(full_path));
      co_return reply;
    }
    content = normalise_line_ends(utf8_replace_invalid(bytes));
    reply.content_type = "text";
  }

  std::string display = full_path;
  if (!root_path.empty()) {
    fs::path rel = fs::path(full_path).lexically_relative(abspath(root_path));
    if (!rel.empty()) display = "@workspace/" + rel.string();
  }
  logger()->info("File chunk request received for path: {} size: {} chars", display,
                 commas(utf8_length(content)));
  reply.full_path = full_path;
  reply.content = std::move(content);
  co_return reply;
}

// "edge:get_folders", "edge:dir" and "edge:cd": a folder, and the ids of the reply.
struct FolderRequest {
  Json request_id;
  Json edge_id;
  Json todo_id;
  Json path_sent;    // as received, for the reply of a failed "edge:cd"
  std::string path;  // "." (the platform default) unless given
  wire::FieldFailure failure;
};

FolderRequest read_folder_request(const Json& payload) {
  wire::RequestFields in(payload);
  FolderRequest r;
  r.request_id = in.echo("requestId");
  r.edge_id = in.echo("edgeId");
  r.todo_id = in.echo("todoId", "");
  r.path_sent = in.echo("path", ".");
  r.path = in.text("path", ".");
  r.failure = in.failure();
  return r;
}

}  // namespace

std::string get_platform_default_directory() {
  try {
    std::string home = home_dir();
    if (!home.empty() && is_dir(home)) return abspath(home);
  } catch (...) {
    // fall through to the current folder
  }
  std::error_code ec;
  return fs::current_path(ec).string();
}

std::string get_path_or_platform_default(const std::string& path) {
  if (!path.empty() && path != ".") return path;
  std::string dir = get_platform_default_directory();
  logger()->info("Using platform default directory: {}", dir);
  return dir;
}

Task<> handle_get_folders(Json payload, EdgeSession& client) {
  const FolderRequest request = read_folder_request(payload);
  const Json& request_id = request.request_id;
  const Json& edge_id = request.edge_id;
  Json reply;
  try {
    request.failure.raise();
    std::string path = get_path_or_platform_default(request.path);
    std::string expanded = expand_user(path);
    std::string target = ends_with(path, "/") ? expanded : parent_path_text(expanded);
    if (!is_dir(target)) throw Error(fmt::format("No existing ancestor for path: {}", path));
    std::string actual_path = real_path(target);

    Json folders = Json::array();
    Json files = Json::array();
    std::vector<std::string> folder_list, file_list;
    for (const auto& entry : fs::directory_iterator(target)) {
      std::string full = join_path(target, entry.path().filename().string());
      std::error_code ec;
      (entry.is_directory(ec) ? folder_list : file_list).push_back(std::move(full));
    }
    std::sort(folder_list.begin(), folder_list.end());
    std::sort(file_list.begin(), file_list.end());
    for (auto& f : folder_list) folders.push_back(std::move(f));
    for (auto& f : file_list) files.push_back(std::move(f));
    reply =
        wire::get_folders_response_msg(request_id, edge_id, folders, files, nullptr, actual_path);
  } catch (const std::exception& e) {
    logger()->error("Error getting folders: {}", e.what());
    reply =
        wire::get_folders_response_msg(request_id, edge_id, Json::array(), Json::array(), e.what());
  }
  co_await client.send_response(std::move(reply));
}

Task<> handle_todo_dir_list(Json payload, EdgeSession& client) {
  const FolderRequest request = read_folder_request(payload);
  Json reply;
  try {
    request.failure.raise();
    std::string path = get_path_or_platform_default(request.path);
    Json paths = Json::array();
    for (const auto& entry : fs::directory_iterator(path))
      paths.push_back(join_path(path, entry.path().filename().string()));
    reply = wire::dir_list_response_msg(request.todo_id, paths);
  } catch (const std::exception& e) {
    logger()->error("Error listing directory: {}", log_text(e));
    reply = wire::block_error_result_msg(request.request_id, request.todo_id, error_text(e));
  }
  co_await client.send_response(std::move(reply));
}

Task<> handle_todo_cd(Json payload, EdgeSession& client) {
  const FolderRequest request = read_folder_request(payload);
  const Json& request_id = request.request_id;
  const Json& edge_id = request.edge_id;
  Json shown_path = request.path_sent;
  Json reply;
  try {
    request.failure.raise();
    std::string path = get_path_or_platform_default(request.path);
    shown_path = path;
    std::string resolved = real_path(expand_user(path));
    if (!is_dir(resolved))
      throw Error(fmt::format("Path does not exist or is not a directory: {}", path));
    if (client.edge_config().add_workspace_path(resolved))
      logger()->info("Added new workspace path: {}", resolved);
    reply = wire::cd_response_msg(edge_id, resolved, request_id, true);
  } catch (const std::exception& e) {
    logger()->error("Error changing directory: {}", log_text(e));
    reply = wire::cd_response_msg(edge_id, shown_path, request_id, false, error_text(e));
  }
  co_await client.send_response(std::move(reply));
}

Task<> handle_file_chunk_request(Json payload, EdgeSession& client,
                                 std::string_view response_type) {
  const FileChunkRequest request = read_file_chunk_request(payload);
  ChunkReply reply;
  try {
    reply = co_await read_file_chunk(request, client);
  } catch (const std::exception& e) {
    logger()->error(
        "Error processing file chunk request: {}, path: {}, rootPath: {}\nStacktrace:\n{}",
        e.what(), request.path, request.root_path, trace_of(e));
    reply = ChunkReply{};
    reply.error = error_text(e);
  }
  wire::NamedValues values;
  if (payload.is_object())
    for (const auto& [key, value] : payload.items()) values.emplace_back(key, value);
  if (!reply.content_type.is_null()) values.emplace_back("content_type", reply.content_type);
  co_await client.send_response(wire::file_chunk_result_msg(response_type, reply.content,
                                                            reply.error, reply.full_path, values));
}

Task<> handle_task_action_new(Json payload, EdgeSession& client) {
  const wire::RequestFields in(payload);
  const Json task_id = in.echo("taskId");
  const Json edge_id = in.echo("edgeId");
  const Json agent_id = in.echo("agentId");
  Json reply;
  try {
    logger()->info("New task action received: {} for agent {}", py_str(task_id), py_str(agent_id));
    reply = wire::task_action_update_msg(task_id, edge_id, "started");
  } catch (const std::exception& e) {
    logger()->error("Error starting task: {}", e.what());
    reply = wire::task_action_update_msg(task_id, edge_id, "error", e.what());
  }
  co_await client.send_response(std::move(reply));
}

Task<> handle_ctx_julia_request(Json payload, EdgeSession& client) {
  const wire::RequestFields in(payload);
  const Json todo_id = in.echo("todoId", "");
  const Json request_id = in.echo("requestId");
  // Only logged: taken as text, whatever it is.
  const std::string query = in.written_text("query");
  Json reply;
  try {
    logger()->info("Julia context request received: {}", query);
    reply = wire::ctx_julia_result_msg(todo_id, request_id, Json::array({"example/file.jl"}),
                                       Json::array({"# This is a placeholder Julia result"}));
  } catch (const std::exception& e) {
    logger()->error("Error processing Julia request: {}", log_text(e));
    reply = wire::ctx_julia_result_msg(todo_id, request_id, nullptr, nullptr, error_text(e));
  }
  co_await client.send_response(std::move(reply));
}

}  // namespace corvane
