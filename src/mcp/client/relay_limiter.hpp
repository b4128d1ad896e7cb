#pragma once
// How much of what one MCP server sends of its own accord (log messages, notifications, its
// requests, lines that are not protocol traffic) is handed on: each becomes a front-end event and
// log lines, so a server that floods must not flood the user's front ends with it. A token
// bucket: `burst` at once, `rate` a second after that; what is held back is counted and reported
// in one summary a second at most. A step function on the time given, so tests need no clock.
//
// Owned by one server's link; used on the client's loop only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::mcp {

class RelayLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RelayLimiter(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Whether one more message may be handed on at `now`; one that may not is counted.
  bool admit(Clock::time_point now) {
    refill(now);
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      return true;
    }
    hold_back(now);
    return false;
  }

  // Whether a message at `now` would be held back; nothing is counted.
  bool saturated(Clock::time_point now) {
    refill(now);
    return tokens_ < 1.0;
  }

  // Counts one message held back without asking (its kind was clear without reading it whole).
  void hold_back(Clock::time_point now) {
    if (held_ == 0 && !window_start_) window_start_ = now;
    ++held_;
  }

  // When the next summary is due: a second after the first message held back since the last
  // one. Nullopt while nothing is held back.
  std::optional<Clock::time_point> summary_due() const {
    if (held_ == 0) return std::nullopt;
    return *window_start_ + std::chrono::seconds(1);
  }

  // The count held back since the last summary, once the summary is due (else zero); it starts
  // a new count.
  std::uint64_t take_summary(Clock::time_point now) {
    auto due = summary_due();
    if (!due || now < *due) return 0;
    std::uint64_t n = held_;
    held_ = 0;
    window_start_.reset();
    return n;
  }

 private:
  void refill(Clock::time_point now) {
    if (last_) {
      double seconds = std::chrono::duration<double>(now - *last_).count();
      if (seconds > 0) tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    }
    last_ = now;
  }

  double rate_;
  double burst_;
  double tokens_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
  std::optional<Clock::time_point> window_start_;
};

}  // namespace corvane::mcp
