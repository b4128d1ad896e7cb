#pragma once
// Reads a Server-Sent Events stream (the WHATWG event-stream format) fed in arbitrary pieces:
// lines end in LF, CR or CRLF (a CRLF split between two pieces is one line end), ":" starts a
// comment, fields are "event", "data", "id" and "retry", and a blank line dispatches the event.
// The last event id and the retry hint outlive the events, as a reconnecting client needs them.
// One event's data is bounded; past the bound the stream is marked broken and reads nothing more.
// Owned by one reader; not thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

struct SseEvent {
  std::string type;  // "message" when the stream names none
  std::string data;  // the data lines joined by LF
  std::string id;    // the last event id in force when the event was dispatched

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  explicit SseParser(std::size_t max_event_bytes) : max_event_(max_event_bytes) {}

  // Appends the events that `bytes` completes to `out`. Nothing once `broken()`.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The id of the last event seen ("" before any); what Last-Event-ID resumes from.
  const std::string& last_event_id() const { return last_id_; }
  // The server's last "retry" hint, if it gave one.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }
  // An event or line grew past the bound.
  bool broken() const { return broken_; }

 private:
  void consume(std::string_view bytes, std::vector<SseEvent>& out);
  void line(std::string_view text, std::vector<SseEvent>& out);
  void field(std::string_view name, std::string_view value);
  void dispatch(std::vector<SseEvent>& out);

  std::size_t max_event_;
  std::string pending_;    // an unfinished line
  bool after_cr_ = false;  // the last piece ended in CR: an LF first in the next one belongs to it
  bool started_ = false;   // past a leading byte order mark
  std::string bom_held_;   // first bytes that may still be a byte order mark
  bool broken_ = false;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string id_buffer_;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace corvane::mcp
