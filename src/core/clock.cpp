#include "core/clock.hpp"

namespace corvane {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<> sleep_for(Duration d) override { return ::corvane::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace corvane
