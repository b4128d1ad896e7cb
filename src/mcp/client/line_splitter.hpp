#pragma once
// Splits a byte stream into newline-delimited lines of bounded length. A trailing CR is dropped.
// A line longer than the limit is reported once (with its first bytes) and its rest discarded,
// so one runaway line cannot grow memory without bound. Owned by one reader; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::mcp {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for each complete line and on_overflow(std::string_view
  // first_bytes) for each line over the limit.
  template <typename OnLine, typename OnOverflow>
  void feed(std::string_view bytes, OnLine&& on_line, OnOverflow&& on_overflow) {
    while (!bytes.empty()) {
      auto nl = bytes.find('\n');
      std::string_view chunk = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
      bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
      bool complete = nl != std::string_view::npos;
      if (discarding_) {
        if (complete) discarding_ = false;
        continue;
      }
      if (buffer_.size() + chunk.size() > max_line_ + (complete ? 1 : 0)) {
        // One byte of slack for a CR that belongs to the line ending.
        std::string first = buffer_;
        first.append(chunk.substr(0, std::min(chunk.size(), kOverflowPrefix)));
        if (first.size() > kOverflowPrefix) first.resize(kOverflowPrefix);
        buffer_.clear();
        discarding_ = !complete;
        on_overflow(std::string_view(first));
        continue;
      }
      if (!complete) {
        buffer_.append(chunk);
        continue;
      }
      if (buffer_.empty()) {
        emit(chunk, on_line);
      } else {
        buffer_.append(chunk);
        std::string line = std::move(buffer_);
        buffer_.clear();
        emit(std::string_view(line), on_line);
      }
    }
  }

  // At end of stream: the unterminated rest as a last line, if any.
  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!discarding_ && !buffer_.empty()) {
      std::string line = std::move(buffer_);
      buffer_.clear();
      emit(std::string_view(line), on_line);
    }
    discarding_ = false;
  }

 private:
  static constexpr std::size_t kOverflowPrefix = 200;

  template <typename OnLine>
  void emit(std::string_view line, OnLine& on_line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }

  std::size_t max_line_;
  std::string buffer_;
  bool discarding_ = false;
};

}  // namespace corvane::mcp
