#pragma once
// The edge's reconnection rule as a step function: given how a connection attempt ended, what
// the loop does next. Time-free, so tests drive it without sleeping; `CorvaneEdge::start` is the
// thin loop around it. Owned by that loop.

#include <chrono>
#include <optional>

namespace corvane {

enum class ConnectOutcome {
  closed,                // `connect` returned: the service closed normally, or there is no key
  authentication_error,  // the service rejected the key ("ERROR" mentioning it)
  server_error,          // any other "ERROR" from the service
  handshake_refused,     // the opening handshake was answered with 401 or 403
  abnormal_close,        // close status other than 1000/1001, or no closing handshake
  normal_close_failure,  // a normal close that surfaced as a failure
  other_failure,         // resolving, connecting, TLS, handshake, a bad message...
  cancelled,
};

struct ReconnectStep {
  bool stop = false;     // end the loop (after the clean-up)
  bool gave_up = false;  // stopped because of too many failures in a row
  // Pause before the clean-up (after a normal close) and after it (after a failure).
  std::optional<std::chrono::milliseconds> pause_before_cleanup;
  std::optional<std::chrono::milliseconds> pause_after_cleanup;
};

class ReconnectPolicy {
 public:
  static constexpr int max_attempts = 10;

  // Failures in a row so far (a normal close resets it).
  int attempt() const { return attempt_; }
  bool exhausted() const { return attempt_ >= max_attempts; }

  ReconnectStep next(ConnectOutcome outcome);

  // min(4 + attempt, 20) seconds.
  static std::chrono::milliseconds delay_for(int attempt);

 private:
  int attempt_ = 0;
};

}  // namespace corvane
