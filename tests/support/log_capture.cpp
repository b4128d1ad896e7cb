#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "core/logging.hpp"

namespace corvane::testing {

struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LogRecord> records;
};

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    state_->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::State> state_;
};

// A logger's sinks may not be changed while other threads log through it, and tests end while
// edge threads still log. So each captured logger gets one distributing sink for the rest of the
// process (attached the first time, before the test starts its threads), whose members may come
// and go at any time.
std::shared_ptr<spdlog::sinks::dist_sink_mt> capture_point(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>> points;
  std::lock_guard lock(mutex);
  auto& point = points[name];
  if (!point) {
    point = std::make_shared<spdlog::sinks::dist_sink_mt>();
    log::get(name)->sinks().push_back(point);
  }
  return point;
}

}  // namespace

LogCapture::LogCapture(const std::string& name, bool debug)
    : name_(name), state_(std::make_shared<State>()) {
  auto logger = log::get(name);
  previous_level_ = logger->level();
  if (debug) logger->set_level(spdlog::level::debug);
  auto sink = std::make_shared<CaptureSink>(state_);
  capture_point(name)->add_sink(sink);
  sink_ = sink;
}

LogCapture::~LogCapture() {
  capture_point(name_)->remove_sink(
      std::static_pointer_cast<spdlog::sinks::sink>(std::static_pointer_cast<CaptureSink>(sink_)));
  log::get(name_)->set_level(previous_level_);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::lines_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), message) != all.end();
}

bool LogCapture::wait_for(const std::string& message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const LogRecord& r) { return r.message == message; });
  });
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace corvane::testing
