// Compact writers for the two wire forms. nlohmann's own writer decodes every byte of every
// string through its UTF-8 automaton and escapes via snprintf; file contents and command output
// make strings of many kilobytes the common case, so plain runs are copied eight bytes at a
// time here. The output is byte for byte what `dump(-1, ' ', ensure_ascii, replace)` gives;
// a string that is not valid UTF-8 is left to nlohmann, whose replacement rules it keeps.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "core/json.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
constexpr std::uint64_t kHigh = kOnes * 0x80;

constexpr std::uint64_t has_zero(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }
constexpr std::uint64_t has_byte(std::uint64_t v, unsigned char b) {
  return has_zero(v ^ (kOnes * b));
}
// Exact for n <= 128.
constexpr std::uint64_t has_less(std::uint64_t v, unsigned char n) {
  return (v - kOnes * n) & ~v & kHigh;
}

// True when any of the eight bytes needs more than a copy.
bool word_needs_care(std::uint64_t v, bool ascii) {
  std::uint64_t flags = has_less(v, 0x20) | has_byte(v, '"') | has_byte(v, '\\') | (v & kHigh);
  if (ascii) flags |= has_byte(v, 0x7F);
  return flags != 0;
}

bool byte_needs_care(unsigned char c, bool ascii) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (ascii && c == 0x7F);
}

constexpr char kHex[] = "0123456789abcdef";

void append_u(std::string& out, unsigned unit) {
  const char esc[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(esc, 6);
}

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), 0 when invalid.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, unsigned& cp) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// Appends the quoted string; false (with `out` untouched past its old size) when it is not
// valid UTF-8.
bool write_string(std::string& out, const std::string& s, bool ascii) {
  const std::size_t mark = out.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!word_needs_care(w, ascii)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (!byte_needs_care(c, ascii)) {
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          append_u(out, c);
          break;
      }
      ++p;
    } else {
      unsigned cp = 0;
      const std::size_t n = utf8_sequence(p, end, cp);
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      if (!ascii) {
        out.append(reinterpret_cast<const char*>(p), n);
      } else if (cp <= 0xFFFF) {
        append_u(out, cp);
      } else {
        append_u(out, 0xD7C0u + (cp >> 10));
        append_u(out, 0xDC00u + (cp & 0x3FFu));
      }
      p += n;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out += '"';
  return true;
}

void write_string_or_replace(std::string& out, const std::string& s, bool ascii) {
  if (!write_string(out, s, ascii))
    out += Json(s).dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void write_value(std::string& out, const Json& v, bool ascii) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string_or_replace(out, it.key(), ascii);
        out += ':';
        write_value(out, it.value(), ascii);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e, ascii);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string_or_replace(out, v.get_ref<const std::string&>(), ascii);
      break;
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += fmt::format_int(v.get<std::int64_t>()).str();
      break;
    case Json::value_t::number_unsigned:
      out += fmt::format_int(v.get<std::uint64_t>()).str();
      break;
    default:  // floats, binary and discarded values: rare, and nlohmann's forms are the reference
      out += v.dump(-1, ' ', ascii, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string dump_ascii(const Json& value) {
  std::string out;
  write_value(out, value, true);
  return out;
}

std::string dump_utf8(const Json& value) {
  std::string out;
  write_value(out, value, false);
  return out;
}

}  // namespace corvane
