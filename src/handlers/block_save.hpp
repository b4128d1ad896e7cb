#pragma once
// The "block:save" request: a file block of a todo saved to a file on this machine. Text files
// are written whole; Word and Excel documents that already exist get their edited parts.

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// Runs on the edge's loop as a task of its own; the file work runs on the worker pool. Replies
// "SUCCESS" or "ERROR: ..." and never throws.
Task<> handle_block_save(Json payload, EdgeSession& client);

}  // namespace corvane
