#include "core/error.hpp"

#include <spdlog/logger.h>

#include <boost/asio/post.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/loop.hpp"
#include "core/worker_pools.hpp"

namespace corvane {

struct Error::Frames {
  boost::stacktrace::stacktrace st;
};

Error::Error(const std::string& message)
    : std::runtime_error(message),
      frames_(std::make_shared<Frames>(Frames{boost::stacktrace::stacktrace(1, 64)})) {}
Error::~Error() = default;
Error::Error(const Error&) = default;
Error& Error::operator=(const Error&) = default;

std::string Error::trace() const {
  return frames_ ? boost::stacktrace::to_string(frames_->st) : std::string();
}

std::string current_trace() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

std::string trace_of(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->trace();
  return current_trace();
}

std::string error_text(const std::exception& e) {
  return std::string(e.what()) + "\n\nStacktrace:\n" + trace_of(e);
}

std::string log_text(const std::exception& e) {
  return std::string(e.what()) + "\nStacktrace:\n" + trace_of(e);
}

namespace {

// How many traced lines the writer (a worker pool of one thread, so the lines keep their order
// among themselves) still has. Never destroyed: a line may be written during static destruction.
struct TraceWriter {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
};

TraceWriter& trace_writer() {
  static auto* writer = new TraceWriter;
  return *writer;
}

}  // namespace

void log_error_with_trace(std::shared_ptr<spdlog::logger> logger, std::string text,
                          const std::exception& e) {
  std::optional<Error> raised;
  std::optional<boost::stacktrace::stacktrace> here;
  if (const auto* err = dynamic_cast<const Error*>(&e))
    raised.emplace(*err);  // shares the frames recorded where it was raised
  else
    here.emplace(1, 64);
  auto& writer = trace_writer();
  {
    std::lock_guard lock(writer.mutex);
    ++writer.pending;
  }
  boost::asio::post(worker_executor(WorkerPool::trace_writer),
                    [&writer, logger = std::move(logger), text = std::move(text),
                     raised = std::move(raised), here = std::move(here)] {
                      std::string trace =
                          raised ? raised->trace() : boost::stacktrace::to_string(*here);
                      logger->error("{}\nStacktrace:\n{}", text, trace);
                      std::lock_guard lock(writer.mutex);
                      if (--writer.pending == 0) writer.idle.notify_all();
                    });
}

void finish_traced_errors(std::chrono::milliseconds limit) {
  auto& writer = trace_writer();
  std::unique_lock lock(writer.mutex);
  writer.idle.wait_for(lock, limit, [&] { return writer.pending == 0; });
}

std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

namespace {

template <typename Text>
std::string text_of(const std::exception_ptr& ep, Text text) {
  if (!ep) return {};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return text(e);
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::string failure_text(const std::exception_ptr& ep) {
  return text_of(ep, [](const std::exception& e) { return std::string(e.what()); });
}

std::string failure_log_text(const std::exception_ptr& ep) {
  return text_of(ep, [](const std::exception& e) { return log_text(e); });
}

std::string failure_error_text(const std::exception_ptr& ep) {
  return text_of(ep, [](const std::exception& e) { return error_text(e); });
}

void log_task_failure(std::shared_ptr<spdlog::logger> logger, std::string_view prefix,
                      const std::exception_ptr& ep) {
  if (!ep || is_cancellation(ep)) return;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    logger->error("{}{}", prefix, e.what());
  } catch (const std::exception& e) {
    log_error_with_trace(std::move(logger), std::string(prefix) + e.what(), e);
  } catch (...) {
    logger->error("{}Unknown error", prefix);
  }
}

}  // namespace corvane
