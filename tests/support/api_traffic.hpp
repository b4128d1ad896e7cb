#pragma once
// Recordings of what the front-end clients exchange with the sidecar, so that a check outside the
// test programs (tests/node/api) can hold every reply and event against the sidecar's OpenRPC
// document in api/. One file per test, <build>/api-traffic/<area>/<Suite>.<Test>.jsonl, one line
// per frame: {"connection": n, "direction": "sent" | "received" | "raw", "frame": text}.
// "raw" marks bytes written past the WebSocket framing; replies after it are not paired with
// requests. Nothing is written unless the test program turned recording on. Any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing::api_traffic {

// Records every test of this program under `area`; the area's earlier recordings are removed.
// Call from a static initializer: `static const bool recorded = record_api_traffic("sidecar");`.
bool record_api_traffic(const std::string& area);

enum class Direction { sent, received, raw };

// A number that tells one client connection from the others in a recording.
std::uint64_t next_connection();

// Appends one frame to the running test's recording, if there is one.
void record(std::uint64_t connection, Direction direction, std::string_view frame);

}  // namespace corvane::testing::api_traffic
