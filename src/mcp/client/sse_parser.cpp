#include "mcp/client/sse_parser.hpp"

#include <algorithm>

namespace corvane::mcp {

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (broken_) return;
  if (!started_) {
    // A byte order mark may open the stream, even split between pieces.
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (!bytes.empty() && bom_held_.size() < bom.size() &&
           bom.substr(0, bom_held_.size()) == bom_held_) {
      bom_held_.push_back(bytes.front());
      bytes.remove_prefix(1);
    }
    bool prefix = bom.substr(0, bom_held_.size()) == bom_held_;
    if (prefix && bom_held_.size() < bom.size()) return;  // undecided yet
    started_ = true;
    std::string held = prefix ? std::string() : std::move(bom_held_);
    bom_held_.clear();
    if (!held.empty()) consume(held, out);
  }
  consume(bytes, out);
}

void SseParser::consume(std::string_view bytes, std::vector<SseEvent>& out) {
  if (broken_) return;
  if (after_cr_ && !bytes.empty() && bytes.front() == '\n') bytes.remove_prefix(1);
  if (!bytes.empty()) after_cr_ = false;
  while (!bytes.empty()) {
    auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (pending_.size() + bytes.size() > max_event_) {
        broken_ = true;
        return;
      }
      pending_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, end);
    bool cr = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (cr) {
      if (bytes.empty())
        after_cr_ = true;
      else if (bytes.front() == '\n')
        bytes.remove_prefix(1);
    }
    if (pending_.empty()) {
      line(piece, out);
    } else {
      if (pending_.size() + piece.size() > max_event_) {
        broken_ = true;
        return;
      }
      pending_.append(piece);
      std::string whole = std::move(pending_);
      pending_.clear();
      line(whole, out);
    }
    if (broken_) return;
  }
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) return dispatch(out);
  if (text.front() == ':') return;  // a comment (servers send them to keep a stream alive)
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return field(text, {});
  std::string_view value = text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  field(text.substr(0, colon), value);
}

void SseParser::field(std::string_view name, std::string_view value) {
  if (name == "data") {
    if (data_.size() + value.size() + 1 > max_event_) {
      broken_ = true;
      return;
    }
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    type_ = std::string(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_buffer_ = std::string(value);
  } else if (name == "retry") {
    if (!value.empty() && value.size() <= 9 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      retry_ = std::chrono::milliseconds(std::stol(std::string(value)));
  }
  // Other field names are ignored, as the format requires.
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  last_id_ = id_buffer_;
  if (has_data_)
    out.push_back({type_.empty() ? "message" : std::move(type_), std::move(data_), last_id_});
  type_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace corvane::mcp
