#include "handlers/block_save.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "handlers/blocking.hpp"
#include "handlers/file_replace.hpp"
#include "handlers/office_document.hpp"
#include "handlers/path_resolution.hpp"
#include "handlers/request_fields.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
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

Task<> save(const Json& payload, EdgeSession& client) {
  auto log = log::get("corvane-edge");
  Json filepath_value = get_or(payload, "filepath", nullptr);
  if (!filepath_value.is_string()) throw Error("No file path given");
  std::string filepath =
      resolve_file_path(filepath_value.get<std::string>(), text_member(payload, "rootPath"),
                        text_list_member(payload, "fallbackRootPaths"));
  log->info("Saving file: {}", filepath);

  if (!is_path_allowed(filepath, client.edge_config().workspace_paths()))
    throw Error("No permission to save file to the given path");

  // Absent content must never truncate or replace the file.
  Json content_value = get_or(payload, "content", nullptr);
  if (!content_value.is_string())
    throw Error("No content to save: the request has no text 'content'; the file is unchanged");
  std::string content = content_value.get<std::string>();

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
  Json result = "SUCCESS";
  try {
    co_await save(payload, client);
  } catch (const std::exception& e) {
    log::get("corvane-edge")->error("Error saving file: {}", log_text(e));
    result = "ERROR: " + error_text(e);
  }
  co_await client.send_response(wire::block_save_result_msg(
      get_or(payload, "blockId", nullptr), get_or(payload, "todoId", nullptr), result,
      get_or(payload, "requestId", nullptr)));
}

}  // namespace corvane
