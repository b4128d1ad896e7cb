#pragma once
// Groups the tool list changes servers announce: the servers named are listed again once no
// further announcement has come for `quiet`, and at the latest `max_wait` after the first one,
// so a burst (a server announcing each tool it adds) costs one listing and a steady stream of
// announcements cannot put it off for ever. A step function driven by the caller's clock.
// Not thread-safe: its owner serialises access.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class ToolChangeDebouncer {
 public:
  using Clock = std::chrono::steady_clock;

  ToolChangeDebouncer(Clock::duration quiet, Clock::duration max_wait)
      : quiet_(quiet), max_wait_(max_wait) {}

  // An announcement from `server_id` at `now`.
  void note(const std::string& server_id, Clock::time_point now);
  // When `take` is next due; nullopt when nothing waits.
  std::optional<Clock::time_point> deadline() const;
  // The servers due at `now`, in the order they first announced (empty when not yet due).
  std::vector<std::string> take(Clock::time_point now);

 private:
  Clock::duration quiet_;
  Clock::duration max_wait_;
  std::vector<std::string> waiting_;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

}  // namespace corvane
