#pragma once
// The agent's "ctx:workspace_request": the project files, filtered files and filtered folders
// of a folder inside the workspaces, as one "ctx:workspace_result" reply.

#include "core/json.hpp"
#include "core/loop.hpp"
#include "state/session.hpp"

namespace corvane {

// Runs as its own task on the edge's loop; the folder walk itself runs on a worker thread.
// Any failure (a refused path included) is logged and answered with three empty lists; a failed
// send ends the task.
Task<> handle_ctx_workspace_request(Json payload, EdgeSession& client);

}  // namespace corvane
