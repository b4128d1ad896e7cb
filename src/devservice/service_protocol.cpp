#include "devservice/service_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "core/text.hpp"
#include "wire/messages.hpp"

namespace corvane::service {

namespace {

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string first_subprotocol(const ServiceRequest& upgrade) {
  std::string offered = upgrade.header("Sec-WebSocket-Protocol");
  return trim(std::string_view(offered).substr(0, offered.find(',')));
}

Json connected_edge_msg(const std::string& edge_id, const std::string& user_id) {
  Json payload = Json::object();
  payload["edgeId"] = edge_id;
  payload["userId"] = user_id;
  return wire::envelope(wire::SR::CONNECTED_EDGE, std::move(payload));
}

Json config_update_msg(const std::string& edge_id, const Json& fields) {
  Json payload = Json::object();
  if (!edge_id.empty()) payload["edgeId"] = edge_id;
  if (fields.is_object())
    for (const auto& [k, v] : fields.items())
      if (k != "edgeId") payload[k] = v;
  return wire::envelope(wire::S2E::EDGE_CONFIG_UPDATE, std::move(payload));
}

Json error_msg(const std::string& message) {
  return wire::envelope(wire::ERROR_TYPE, Json{{"message", message}});
}

ServiceAnswer detail_answer(int status, std::string_view text) {
  return ServiceAnswer{status, dump_utf8(Json{{"detail", text}})};
}

ServiceAnswer validation_answer(const ServiceRequest& request, std::string_view key) {
  std::string offered = request.header(API_KEY_HEADER);
  if (!offered.empty() && offered == key) return ServiceAnswer{200, R"({"valid":true})"};
  return ServiceAnswer{401, R"({"valid":false,"error":"Invalid API key"})"};
}

UpgradeVerdict edge_upgrade_verdict(const ServiceRequest& upgrade, std::string_view key) {
  std::string offered = first_subprotocol(upgrade);
  if (offered.empty() || offered != key)
    return UpgradeVerdict{401, {}, R"({"detail":"Invalid API key"})"};
  return UpgradeVerdict{101, offered, {}};
}

std::optional<std::string> patched_edge_id(std::string_view path) {
  if (!starts_with(path, EDGES_PATH)) return std::nullopt;
  std::string_view id = path.substr(EDGES_PATH.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

EdgeRecord::EdgeRecord(std::string edge_id) : edge_id_(std::move(edge_id)) {
  config_ = Json::object();
  config_["id"] = edge_id_;
}

Json EdgeRecord::merge(const Json& changes) {
  if (!changes.is_object()) throw std::invalid_argument("a configuration change is a JSON object");
  Json changed = Json::array();
  for (const auto& [k, v] : changes.items()) {
    // The id is the service's own; a change cannot move the record to another edge.
    if (k == "id" || k == "edgeId") continue;
    auto it = config_.find(k);
    if (it != config_.end() && *it == v) continue;
    config_[k] = v;
    changed.push_back(k);
  }
  return changed;
}

ServiceAnswer EdgeRecord::apply_patch(std::string_view body, Json* changed) {
  Json parsed = parse_json(body, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object())
    return detail_answer(400, "The body must be a JSON object, nested at most " +
                                  std::to_string(MAX_JSON_DEPTH) + " deep");
  Json names = merge(parsed);
  if (changed) *changed = std::move(names);
  return ServiceAnswer{200, dump_utf8(config_)};
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(digest.data(), size);
}

std::string edge_id_for(std::string_view fingerprint) {
  return "edge-" + sha256_hex(fingerprint).substr(0, 12);
}

std::string random_dev_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for the development key");
  return "dev-" + hex(bytes.data(), bytes.size());
}

}  // namespace corvane::service
