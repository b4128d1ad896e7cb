#pragma once
// A session with no socket: records every message sent, in order. Single loop only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/edge_config.hpp"
#include "state/session.hpp"

namespace corvane::testing {

class FakeSession : public EdgeSession {
 public:
  FakeSession() = default;
  ~FakeSession() override;
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // Gives the session a fresh edge configuration: the process-wide "edge_config" is replaced by
  // one built from `data` (defaults for the keys it lacks), so tests do not see each other's
  // record. Unregistered again when the session ends.
  EdgeConfig& use_edge_config(const Json& data = Json::object());

  Task<> send_response(Json message) override;
  EdgeConfig& edge_config() override;
  std::string edge_id() const override { return edge_id_; }
  std::string user_id() const override { return user_id_; }
  std::string api_url() const override { return api_url_; }
  std::string api_key() const override { return api_key_; }
  std::shared_ptr<MCPCollector> mcp_collector() override { return collector_; }
  void set_mcp_collector(std::shared_ptr<MCPCollector> c) override { collector_ = std::move(c); }

  // Messages of one type, in the order sent.
  std::vector<Json> of_type(const std::string& type) const;

  std::vector<Json> sent;
  bool connected = true;  // when false, messages are dropped as the edge does
  std::string edge_id_ = "E1";
  std::string user_id_ = "U1";
  std::string api_url_ = "http://127.0.0.1:1";
  std::string api_key_ = "test-key";
  std::shared_ptr<MCPCollector> collector_;
  EdgeConfig* config_ = nullptr;  // set by tests that need the configuration
  std::function<void(const Json&)> on_send;
  // Each send completes this much later, as over a slow connection.
  std::chrono::milliseconds send_delay{0};

 private:
  std::unique_ptr<EdgeConfig> owned_config_;
};

}  // namespace corvane::testing
