#include "mcp/client/mcp_types.hpp"

#include <array>
#include <span>
#include <utility>

namespace corvane::mcp {

ServerSpec server_spec_from_entry(const std::string& id, const Json& entry) {
  ServerSpec spec;
  spec.id = id;
  if (!entry.is_object()) {
    spec.config_error = "its entry is not an object";
    return spec;
  }
  if (auto it = entry.find("command"); it != entry.end() && !it->is_null()) {
    if (it->is_string())
      spec.command = it->get<std::string>();
    else
      spec.config_error = "its \"command\" is not a text";
  }
  if (auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& a : *it) spec.args.push_back(as_text(a));
    } else {
      spec.config_error = "its \"args\" is not a list";
    }
  }
  if (auto it = entry.find("env"); it != entry.end() && !it->is_null()) {
    if (it->is_object()) {
      for (const auto& [k, v] : it->items())
        if (!v.is_null()) spec.env[k] = as_text(v);
    } else {
      spec.config_error = "its \"env\" is not an object";
    }
  }
  if (auto it = entry.find("cwd"); it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    spec.cwd = it->get<std::string>();
  if (spec.config_error.empty() && spec.command.empty()) {
    if (entry.contains("url"))
      spec.config_error = "remote servers (\"url\") are not supported, only local commands";
    else
      spec.config_error = "it has no \"command\"";
  }
  return spec;
}

std::string schema_type_name(std::string_view method, bool is_request) {
  using Row = std::pair<std::string_view, std::string_view>;
  static constexpr std::array requests = {
      Row{"ping", "PingRequest"},
      Row{"sampling/createMessage", "CreateMessageRequest"},
      Row{"roots/list", "ListRootsRequest"},
      Row{"elicitation/create", "ElicitRequest"},
      Row{"tasks/get", "GetTaskRequest"},
      Row{"tasks/result", "GetTaskPayloadRequest"},
      Row{"tasks/list", "ListTasksRequest"},
      Row{"tasks/cancel", "CancelTaskRequest"},
  };
  static constexpr std::array notifications = {
      Row{"notifications/cancelled", "CancelledNotification"},
      Row{"notifications/progress", "ProgressNotification"},
      Row{"notifications/message", "LoggingMessageNotification"},
      Row{"notifications/resources/updated", "ResourceUpdatedNotification"},
      Row{"notifications/resources/list_changed", "ResourceListChangedNotification"},
      Row{"notifications/tools/list_changed", "ToolListChangedNotification"},
      Row{"notifications/prompts/list_changed", "PromptListChangedNotification"},
      Row{"notifications/elicitation/complete", "ElicitationCompleteNotification"},
      Row{"notifications/tasks/status", "TaskStatusNotification"},
  };
  for (const auto& [m, name] : is_request ? std::span<const Row>(requests) : std::span<const Row>(notifications))
    if (m == method) return std::string(name);
  return std::string(method);
}

}  // namespace corvane::mcp
