#pragma once
// Request-level failures and the texts built from them.
// `Error` records the stack where it was raised; `error_text` gives the reply form
// "{error}\n\nStacktrace:\n{trace}" and `log_text` the log form "{error}\nStacktrace:\n{trace}".

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace corvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  ~Error() override;
  Error(const Error&);
  Error& operator=(const Error&);

  // The stack at the point of construction, as text.
  std::string trace() const;

 private:
  struct Frames;
  std::shared_ptr<const Frames> frames_;
};

// The current stack as text.
std::string current_trace();

// Where `e` was raised when it recorded it, else the current stack.
std::string trace_of(const std::exception& e);

// "{error}\n\nStacktrace:\n{trace}"
std::string error_text(const std::exception& e);
// "{error}\nStacktrace:\n{trace}"
std::string log_text(const std::exception& e);

// Writes "{text}\nStacktrace:\n{trace}" with the trace of `e` at error level on `logger`, from a
// worker thread: the first trace a process resolves loads the program's symbol tables (a tenth
// of a second in the release build, most of a second with debug information), which no loop may
// wait for. The trace is taken here; the line may follow lines written after this call.
void log_error_with_trace(std::shared_ptr<spdlog::logger> logger, std::string text,
                          const std::exception& e);
// Waits up to `limit` for the lines above that are still being resolved; for a program's end.
void finish_traced_errors(std::chrono::milliseconds limit);

// The message of the exception in flight (inside a catch block), "Unknown error" when it is not
// a std::exception.
std::string current_exception_message();

// The texts of a failure caught into an exception_ptr (to be looked at after a co_await, which a
// catch block may not hold): its message ("Unknown error" when it is not a std::exception), its
// `log_text` and its `error_text`. Empty for no failure.
std::string failure_text(const std::exception_ptr& ep);
std::string failure_log_text(const std::exception_ptr& ep);
std::string failure_error_text(const std::exception_ptr& ep);

// Logs the failure of a task that no one awaits as "{prefix}{message}" on `logger`: nothing for
// no failure or a cancellation (its owner ended it), the trace too unless it is an I/O error.
void log_task_failure(std::shared_ptr<spdlog::logger> logger, std::string_view prefix,
                      const std::exception_ptr& ep);

}  // namespace corvane
