#include "devservice/file_mirror.hpp"

#include <stdexcept>

#include "core/text.hpp"
#include "devservice/service_protocol.hpp"
#include "wire/messages.hpp"

namespace corvane::service {

std::string workspace_of(const std::string& path, const Json& workspaces) {
  std::string best;
  if (!workspaces.is_array()) return best;
  for (const auto& w : workspaces) {
    if (!w.is_string()) continue;
    std::string root = w.get<std::string>();
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (root.empty()) continue;
    bool inside =
        path == root || (starts_with(path, root) && path.size() > root.size() &&
                         (path[root.size()] == '/' || path[root.size()] == '\\' || root == "/"));
    if (inside && root.size() > best.size()) best = root;
  }
  return best;
}

const MirrorEntry* FileMirror::find(const std::string& path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

void FileMirror::put(MirrorEntry entry) {
  if (auto it = entries_.find(entry.path); it != entries_.end()) {
    content_bytes_ -= it->second.content.size();
    entries_.erase(it);
  }
  if (content_bytes_ + entry.content.size() > MAX_MIRROR_BYTES) {
    entry.content.clear();
    entry.content.shrink_to_fit();
    entry.content_kept = false;
  }
  content_bytes_ += entry.content.size();
  std::string key = entry.path;
  entries_.emplace(std::move(key), std::move(entry));
}

std::size_t FileMirror::forget_workspace(const std::string& workspace) {
  std::size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.workspace == workspace) {
      content_bytes_ -= it->second.content.size();
      it = entries_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

Json FileMirror::entry_json(const MirrorEntry& entry) {
  Json j = Json::object();
  j["path"] = entry.path;
  j["workspace"] = entry.workspace;
  j["size"] = entry.size;
  j["digest"] = entry.digest;
  j["action"] = entry.action;
  j["time"] = entry.time_ms;
  j["contentKept"] = entry.content_kept;
  return j;
}

Json FileMirror::summary() const {
  Json out = Json::array();
  for (const auto& [path, entry] : entries_) out.push_back(entry_json(entry));
  return out;
}

std::optional<Json> FileMirror::apply(const Json& message, const Json& workspaces,
                                      std::int64_t now_ms) {
  if (!message.is_object()) return std::nullopt;
  const Json type = message.value("type", Json());
  if (!type.is_string()) return std::nullopt;
  const std::string& t = type.get_ref<const std::string&>();
  const bool create = t == wire::EFA::WORKSPACE_FILE_CREATE_SYNC;
  const bool modify = t == wire::EFA::WORKSPACE_FILE_MODIFY_SYNC;
  const bool remove = t == wire::EFA::WORKSPACE_FILE_DELETE_SYNC;
  const bool done = t == wire::EFA::WORKSPACE_FILE_DONE;
  if (!create && !modify && !remove && !done) return std::nullopt;

  const Json payload = get_or(message, "payload", Json::object());
  const Json path = get_or(payload, "path", nullptr);
  if (!path.is_string()) throw std::invalid_argument(t + " without a text \"path\"");
  const std::string& p = path.get_ref<const std::string&>();

  if (done) {
    return Json{{"op", "done"},
                {"workspace", p},
                {"stats", get_or(payload, "stats", nullptr)},
                {"time", now_ms}};
  }
  if (remove) {
    bool known = false;
    if (auto it = entries_.find(p); it != entries_.end()) {
      content_bytes_ -= it->second.content.size();
      entries_.erase(it);
      known = true;
    }
    return Json{{"op", "delete"}, {"path", p}, {"known", known}, {"time", now_ms}};
  }
  const Json content = get_or(payload, "content", nullptr);
  MirrorEntry entry;
  entry.path = p;
  entry.workspace = workspace_of(p, workspaces);
  entry.content = content.is_string() ? content.get<std::string>()
                  : content.is_null() ? std::string()
                                      : as_text(content);
  entry.size = entry.content.size();
  entry.digest = sha256_hex(entry.content);
  entry.action = create ? "create" : "modify";
  entry.time_ms = now_ms;
  put(std::move(entry));
  return Json{{"op", "put"}, {"entry", entry_json(entries_.at(p))}};
}

}  // namespace corvane::service
