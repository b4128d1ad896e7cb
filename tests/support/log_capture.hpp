#pragma once
// Captures the records of one named logger while it lives, for tests where a log line is the
// behaviour. Records may arrive from any thread; read them with `lines()` or wait for one.

#include <spdlog/common.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  // Attaches to the logger `name`; with `debug`, lowers its level so debug records are kept
  // (restored afterwards).
  explicit LogCapture(const std::string& name, bool debug = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The messages, in order.
  std::vector<std::string> lines() const;
  // Messages that start with `prefix`, in order.
  std::vector<std::string> lines_starting(const std::string& prefix) const;
  bool contains(const std::string& message) const;
  // Waits until a message equal to `message` was logged.
  bool wait_for(const std::string& message, std::chrono::milliseconds timeout) const;
  void clear();

  struct State;

 private:
  std::string name_;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace corvane::testing
