#include "handlers/block_save.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "handlers/blocking.hpp"
#include "handlers/file_replace.hpp"
#include "handlers/office_document.hpp"
#include "handlers/path_resolution.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "wire/request_fields.hpp"
#include "workspace/path_access.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Creates missing folders, then saves the file so that a failed write never leaves it
// truncated and the file keeps its links, owner, permissions and attributes.
void write_text_file(const std::string& filepath, const std::string& content) {
  fs::path parent = fs::path(filepath).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  save_file_contents(final_target(filepath), content);
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// "block:save". The ids go back in the reply as received.
struct BlockSaveRequest {
  Json block_id;
  Json todo_id;
  Json request_id;
  std::optional<std::string> filepath;
  std::string root_path;
  std::vector<std::string> fallback_root_paths;
  std::optional<std::string> content;  // absent content must never truncate or replace the file
  wire::FieldFailure failure;
};

BlockSaveRequest read_block_save(const Json& payload) {
  wire::RequestFields in(payload);
  BlockSaveRequest r;
  r.block_id = in.echo("blockId");
  r.todo_id = in.echo("todoId");
  r.request_id = in.echo("requestId");
  r.filepath = in.optional_text("filepath");
  r.root_path = in.text("rootPath");
  r.fallback_root_paths = in.text_list("fallbackRootPaths");
  r.content = in.optional_text("content");
  r.failure = in.failure();
  return r;
}

Task<> save(const BlockSaveRequest& request, EdgeSession& client) {
  auto log = log::get("corvane-edge");
  request.failure.raise();
  if (!request.filepath) throw Error("No file path given");
  std::string filepath =
      resolve_file_path(*request.filepath, request.root_path, request.fallback_root_paths);
  log->info("Saving file: {}", filepath);

  if (!is_path_allowed(filepath, client.edge_config().workspace_paths()))
    throw Error("No permission to save file to the given path");

  if (!request.content)
    throw Error("No content to save: the request has no text 'content'; the file is unchanged");
  const std::string& content = *request.content;

  std::string lower = to_lower(filepath);
  if (ends_with(lower, ".docx")) {
    if (!file_exists(filepath))
      throw Error(
          fmt::format("DOCX file does not exist: {}. Cannot create new DOCX files, only "
                      "modify existing ones.",
                      filepath));
    log->info("Saving XML content to existing DOCX file");
    co_await run_blocking([&] { save_docx_content(filepath, content); });
  } else if (ends_with(lower, ".xlsx")) {
    if (!file_exists(filepath))
      throw Error(
          fmt::format("Excel file does not exist: {}. Cannot create new Excel files, only "
                      "modify existing ones.",
                      filepath));
    log->info("Saving JSON content to existing Excel file");
    co_await run_blocking([&] { save_xlsx_content(filepath, content); });
  } else {
    co_await run_blocking([&] { write_text_file(filepath, content); });
  }
}

}  // namespace

Task<> handle_block_save(Json payload, EdgeSession& client) {
  const BlockSaveRequest request = read_block_save(payload);
  Json result = "SUCCESS";
  try {
    co_await save(request, client);
  } catch (const std::exception& e) {
    log::get("corvane-edge")->error("Error saving file: {}", log_text(e));
    result = "ERROR: " + error_text(e);
  }
  co_await client.send_response(
      wire::block_save_result_msg(request.block_id, request.todo_id, result, request.request_id));
}

}  // namespace corvane
