#pragma once
// The service's copy of the files an edge synchronises: one entry per path with its size,
// digest, content and the time it arrived, built from the edge's "workspace:file_*" messages.
// Owned by the development service; one loop only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace corvane::service {

struct MirrorEntry {
  std::string path;
  std::string workspace;  // the workspace folder it lies in, "" when none is known
  std::size_t size = 0;   // bytes of the content as received
  std::string digest;     // SHA-256 of the content, hex
  std::string content;    // empty when not kept (see MAX_MIRROR_BYTES)
  bool content_kept = true;
  std::string action;  // "create" or "modify"
  std::int64_t time_ms = 0;
};

// Content beyond this total is not kept (the entry is, without content).
inline constexpr std::size_t MAX_MIRROR_BYTES = std::size_t{1} << 30;

class FileMirror {
 public:
  // Applies one message from the edge. A change record for the console when it was a sync
  // message: {"op": "put", "entry"} / {"op": "delete", "path", "known"} / {"op": "done",
  // "workspace", "stats"}; nullopt for any other message. `workspaces` are the edge's workspace
  // folders, to tell which one a path lies in. Throws std::invalid_argument for a sync message
  // without a text "path".
  std::optional<Json> apply(const Json& message, const Json& workspaces, std::int64_t now_ms);

  const std::map<std::string, MirrorEntry>& entries() const { return entries_; }
  const MirrorEntry* find(const std::string& path) const;
  // Drops every entry under `workspace` (the folder left the edge's list); how many.
  std::size_t forget_workspace(const std::string& workspace);
  std::size_t content_bytes() const { return content_bytes_; }

  // The entries without their content, for a console that just connected.
  Json summary() const;
  static Json entry_json(const MirrorEntry& entry);

 private:
  void put(MirrorEntry entry);
  std::map<std::string, MirrorEntry> entries_;
  std::size_t content_bytes_ = 0;
};

// The workspace folder of `workspaces` (a list of texts) that holds `path`, the deepest one
// when they nest; "" when none does.
std::string workspace_of(const std::string& path, const Json& workspaces);

}  // namespace corvane::service
