#pragma once
// The step before a file read: make sure the workspace that contains the file is being
// synchronised, waiting for its first synchronisation. Runs on the edge's loop.
//
// NOT BUILT YET: the workspace sync manager is still to come; until it is, this completes at once
// and reads go straight on. The file read awaits this call, so the sync manager only has to give
// it a body (and may fail it to fail the read).

#include <string>

#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

Task<> ensure_workspace_synced(EdgeSession& client, const std::string& full_path);

}  // namespace corvane
