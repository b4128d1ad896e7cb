#include "core/error.hpp"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/stacktrace.hpp>
#include <spdlog/logger.h>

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

void log_error_with_trace(std::shared_ptr<spdlog::logger> logger, std::string text,
                          const std::exception& e) {
  // One thread, so the lines keep their order among themselves. Never destroyed: a line still
  // being resolved at exit must not be joined from a static destructor.
  static auto* writer = new boost::asio::thread_pool(1);
  std::optional<Error> raised;
  std::optional<boost::stacktrace::stacktrace> here;
  if (const auto* err = dynamic_cast<const Error*>(&e))
    raised.emplace(*err);  // shares the frames recorded where it was raised
  else
    here.emplace(1, 64);
  boost::asio::post(*writer, [logger = std::move(logger), text = std::move(text),
                              raised = std::move(raised), here = std::move(here)] {
    std::string trace = raised ? raised->trace() : boost::stacktrace::to_string(*here);
    logger->error("{}\nStacktrace:\n{}", text, trace);
  });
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

}  // namespace corvane
