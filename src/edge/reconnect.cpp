#include "edge/reconnect.hpp"

#include <algorithm>

namespace corvane {

std::chrono::milliseconds ReconnectPolicy::delay_for(int attempt) {
  double seconds = std::min(4.0 + attempt, 20.0);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

ReconnectStep ReconnectPolicy::next(ConnectOutcome outcome) {
  ReconnectStep step;
  switch (outcome) {
    case ConnectOutcome::closed:
      attempt_ = 0;
      step.pause_before_cleanup = std::chrono::seconds(4);
      return step;
    case ConnectOutcome::authentication_error:
    case ConnectOutcome::server_error:
    case ConnectOutcome::handshake_refused:
    case ConnectOutcome::cancelled:
      step.stop = true;
      return step;
    case ConnectOutcome::abnormal_close:
    case ConnectOutcome::other_failure:
      ++attempt_;
      break;
    case ConnectOutcome::normal_close_failure:
      break;
  }
  if (attempt_ >= max_attempts) {
    step.stop = true;
    step.gave_up = true;
  } else if (attempt_ > 0) {
    step.pause_after_cleanup = delay_for(attempt_);
  }
  return step;
}

}  // namespace corvane
