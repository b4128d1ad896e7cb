#pragma once
// What the service says to an edge, as far as the edge relies on it: the key check, the edge
// endpoint's handshake, the welcome and configuration messages, and the edge record that PATCH
// requests change. Pure functions and plain records; no I/O.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "devservice/service_listener.hpp"

namespace corvane::service {

inline constexpr std::string_view VALIDATE_PATH = "/noauth/v1/users/apikeys/validate";
inline constexpr std::string_view EDGE_WS_PATH = "/ws/v1/edge";
inline constexpr std::string_view EDGES_PATH = "/api/v1/edges/";
inline constexpr std::string_view API_KEY_HEADER = "x-api-key";

// The first subprotocol a WebSocket upgrade offers ("" when none): the edge's API key.
std::string first_subprotocol(const ServiceRequest& upgrade);

// {"type": "connected_edge", "payload": {"edgeId", "userId"}}
Json connected_edge_msg(const std::string& edge_id, const std::string& user_id);
// {"type": "edge:config_update", "payload": {"edgeId", ...fields}}; without "edgeId" when
// `edge_id` is empty (an update the edge takes whatever its id).
Json config_update_msg(const std::string& edge_id, const Json& fields);
// {"type": "ERROR", "payload": {"message"}}
Json error_msg(const std::string& message);

// The key check of GET VALIDATE_PATH: 200 {"valid": true} for `key`, else 401 with
// {"valid": false, "error": "Invalid API key"}.
ServiceAnswer validation_answer(const ServiceRequest& request, std::string_view key);

// The edge endpoint's handshake: accepted (the key echoed as subprotocol) when the first
// subprotocol offered is `key`, refused with 401 otherwise.
UpgradeVerdict edge_upgrade_verdict(const ServiceRequest& upgrade, std::string_view key);

// A JSON answer {"detail": text} with `status`.
ServiceAnswer detail_answer(int status, std::string_view text);

// The edge id of PATCH /api/v1/edges/{id}, when the path has that form.
std::optional<std::string> patched_edge_id(std::string_view path);

// The service's copy of one edge's configuration record. A PATCH merges the members of its body
// (a JSON object) into it; anything else is refused.
class EdgeRecord {
 public:
  explicit EdgeRecord(std::string edge_id);

  const std::string& edge_id() const { return edge_id_; }
  const Json& config() const { return config_; }

  // Merges `changes` member by member; the names of the members that changed, in order.
  // Throws std::invalid_argument when `changes` is not an object.
  Json merge(const Json& changes);
  // The answer to a PATCH whose body is `body` (text as received): 200 with the whole record,
  // or 400 for a body that is not a JSON object.
  ServiceAnswer apply_patch(std::string_view body, Json* changed = nullptr);

 private:
  std::string edge_id_;
  Json config_;
};

// An edge id derived from the edge's fingerprint: the same machine gets the same id on every
// start, as the service would keep it.
std::string edge_id_for(std::string_view fingerprint);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// A fresh random key, "dev-" and 32 hex digits.
std::string random_dev_key();

}  // namespace corvane::service
