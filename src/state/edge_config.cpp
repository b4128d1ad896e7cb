#include "state/edge_config.hpp"

#include "core/logging.hpp"

namespace corvane {

EdgeConfigData edge_config_defaults() {
  return Json{{"id", ""},
              {"name", "Name uninitialized"},
              {"workspacepaths", Json::array()},
              {"installedMCPs", Json::object()},
              {"mcp_json", Json::object()},
              {"mcp_config_path", nullptr},
              {"ownerId", ""},
              {"status", "OFFLINE"},
              {"isShellEnabled", false},
              {"isFileSystemEnabled", false},
              {"createdAt", nullptr}};
}

EdgeConfigData make_edge_config_data(const Json& data) {
  Json record = edge_config_defaults();
  if (!data.is_object()) return record;
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (auto given = data.find(it.key()); given != data.end()) it.value() = *given;
  }
  return record;
}

EdgeConfig::EdgeConfig(const Json& data)
    : config(observable_registry().create_dictionary<Json>(std::string(EDGE_CONFIG_OBSERVABLE),
                                                           make_edge_config_data(data))) {}

bool EdgeConfig::add_workspace_path(const std::string& path) {
  bool added = false;
  // Read and append as one change, so a folder added from another loop at the same time is
  // not lost.
  config->update_by_fn([&](const Json& current) {
    Json list = Json::array();
    if (auto it = current.find("workspacepaths"); it != current.end() && it->is_array()) list = *it;
    for (const auto& p : list) {
      if (p.is_string() && p.get_ref<const std::string&>() == path) {
        added = false;
        return Json::object();
      }
    }
    list.push_back(path);
    added = true;
    return Json{{"workspacepaths", std::move(list)}};
  });
  return added;
}

void EdgeConfig::set_mcp_json(const Json& mcp_config) {
  config->update_value(Json{{"mcp_json", mcp_config}});
  log::get("corvane-edge")->info("Updated MCP JSON config - tools will be auto-updated");
}

std::vector<std::string> EdgeConfig::workspace_paths() const {
  std::vector<std::string> out;
  auto snap = config->snapshot();
  if (auto it = snap->find("workspacepaths"); it != snap->end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace corvane
