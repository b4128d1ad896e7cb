#include "fakes/fake_session.hpp"

#include <stdexcept>

namespace corvane::testing {

FakeSession::~FakeSession() {
  // Leave the registry as a later test expects it: without this session's record.
  if (owned_config_ &&
      observable_registry().get(std::string(EDGE_CONFIG_OBSERVABLE)) == owned_config_->config)
    observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
}

EdgeConfig& FakeSession::use_edge_config(const Json& data) {
  observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
  owned_config_ = std::make_unique<EdgeConfig>(data);
  config_ = owned_config_.get();
  return *owned_config_;
}

Task<> FakeSession::send_response(Json message) {
  if (!connected) co_return;
  if (send_delay.count() > 0) co_await sleep_for(send_delay);
  if (on_send) on_send(message);
  sent.push_back(std::move(message));
  co_return;
}

EdgeConfig& FakeSession::edge_config() {
  if (!config_) throw std::logic_error("FakeSession has no edge configuration");
  return *config_;
}

std::vector<Json> FakeSession::of_type(const std::string& type) const {
  std::vector<Json> out;
  for (const auto& m : sent)
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

}  // namespace corvane::testing
