#pragma once
// The JSON-RPC 2.0 forms spoken with the desktop front ends: replies, the "_event" notification
// and the two records every method and event carries (status record, event record).
// Pure builders; keys are in the order the front ends read them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvane::rpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int SERVER_ERROR = -32000;
inline constexpr int INTERNAL_ERROR = -32603;

// {"jsonrpc": "2.0", "id": id, "result": result}
Json success_reply(Json id, Json result);

// The text of `success_reply(id, result)` where `result_json` is the result already written as
// JSON text; it is put in as it stands, whitespace included.
std::string success_reply_text(const Json& id, std::string_view result_json);

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message"}}
Json error_reply(Json id, int code, std::string message);

// {"jsonrpc": "2.0", "error": {"code", "message"}}: for frames whose id could not be read.
Json error_reply_without_id(int code, std::string message);

// {"jsonrpc": "2.0", "method": "_event", "params": event}
Json event_notification(Json event);

// Event record {"type", "payload"}.
Json make_event(std::string type, Json payload);

// Event record {"type", "payload", "timestamp"} with the current time in epoch milliseconds.
Json make_timestamped_event(std::string type, Json payload);

// Status record {"status": "success" | "error", "message"}.
Json create_rpc_response(bool success, std::string message);

// Status record with any status word ("validating" among them).
Json status_record(std::string status, std::string message);

std::int64_t epoch_millis();

}  // namespace corvane::rpc
