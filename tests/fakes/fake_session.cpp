#include "fakes/fake_session.hpp"

#include <stdexcept>

namespace corvane::testing {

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
