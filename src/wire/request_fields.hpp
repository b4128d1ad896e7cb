#pragma once
// Reading a request's payload into the values a handler needs, under one rule for every request:
// - a member that is missing or null takes its default (a value echoed back is the exception:
//   it goes back exactly as received, null included);
// - a member of another kind is a request failure, "'{key}' must be {kind}, got {value}";
// - text stands for a number only where a reader says so (`seconds`), and a number for text only
//   where a member is taken "as text" (`written_text`).
// Reading never throws: a member of the wrong kind takes its default and the first such failure
// is kept, so that a handler reads the whole payload at its entry and still answers a bad request
// with the request's own ids, raising the failure where its error reply is built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::wire {

// "'{key}' must be {kind}, got {value}", the value written as the logs write payloads.
std::string wrong_kind(std::string_view key, std::string_view kind, const Json& value);

// The first member of a payload that could not be read, if any. A plain value.
class FieldFailure {
 public:
  FieldFailure() = default;
  explicit FieldFailure(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const { return text_.has_value(); }
  const std::string& text() const { return *text_; }
  // Throws corvane::Error with the failure's text; nothing when there is none.
  void raise() const;

 private:
  std::optional<std::string> text_;
};

// Reads the members of one payload (a JSON object; anything else has no members). Holds a
// reference to the payload, which must outlive it. One request's handler, on its own thread.
class RequestFields {
 public:
  explicit RequestFields(const Json& payload) : payload_(payload) {}

  // A value that the replies echo as received, such as an id: any kind, null included; the
  // fallback only when the member is missing.
  Json echo(std::string_view key, Json fallback = nullptr) const;
  // Text.
  std::string text(std::string_view key, std::string fallback = {});
  // Text without a default: nothing when missing or null.
  std::optional<std::string> optional_text(std::string_view key);
  // Text that must be given: missing or null is the failure "{key} is required".
  std::string required_text(std::string_view key);
  // A member taken "as text": text as it is, any other value written out (5 as "5"); empty when
  // missing or null. Never fails.
  std::string written_text(std::string_view key) const;
  // A list of texts; empty by default.
  std::vector<std::string> text_list(std::string_view key);
  // A number of seconds: a number as it is, or text that holds one number (" 30 " as 30, "0.5"
  // as 0.5), whole when written whole.
  Json seconds(std::string_view key, Json fallback);
  // A map; empty by default.
  Json map(std::string_view key);
  // A list of any values; empty by default.
  Json list(std::string_view key);

  // The first member read so far that could not be read.
  const FieldFailure& failure() const { return failure_; }

 private:
  // The member, or null when it is missing (or the payload is no object).
  const Json& member(std::string_view key) const;
  void fail(std::string text);

  const Json& payload_;
  FieldFailure failure_;
};

}  // namespace corvane::wire
