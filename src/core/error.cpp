#include "core/error.hpp"

#include <boost/stacktrace.hpp>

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
