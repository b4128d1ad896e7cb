#pragma once
// The step before a file read or a workspace request: make sure the workspace that contains a
// path is being synchronised. Runs on the edge's loop.

#include <string>

#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// Starts the sync of the innermost configured workspace that holds `file_path` (made absolute),
// unless it runs or is starting already. True when this call started it, which includes the
// whole initial sync; false when there is no such workspace or it was already synced. Throws
// when the workspace cannot be synced (e.g. too many files).
Task<bool> ensure_workspace_synced(EdgeSession& client, std::string file_path);

}  // namespace corvane
