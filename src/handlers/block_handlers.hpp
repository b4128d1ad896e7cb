#pragma once
// The block requests about running shell blocks: run one, type into one, refresh one.
// Each runs as a task of its own on the edge's loop and answers through `client`; failures
// become the block error reply and never reach the dispatcher.

#include "core/json.hpp"
#include "core/loop.hpp"
#include "handlers/shell_process.hpp"

namespace corvane {

class EdgeSession;

// "block:execute": the start message at once, then the runner's messages.
Task<> handle_block_execute(Json payload, EdgeSession& client);
// The same with the runner's options given (tests: another shell, shorter waits).
Task<> run_block_execute(Json payload, EdgeSession& client, ShellOptions options);

// "block:keyboard": one line of input for a running block; no reply on success.
Task<> handle_block_keyboard(Json payload, EdgeSession& client);

// "block:refresh": a block output message "REFRESHING" with an empty message id.
Task<> handle_block_refresh(Json payload, EdgeSession& client);

}  // namespace corvane
