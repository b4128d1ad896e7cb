#pragma once
// JSON values keep member order everywhere. Two writers: pure ASCII for the service
// (non-ASCII as lower-case \u escapes, surrogate pairs beyond the basic plane) and UTF-8 as is
// for the front ends. Invalid UTF-8 in a string is replaced, never thrown on.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvane {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in JSON text from outside the process. Copying,
// comparing, writing and rendering a value recurse once per level, so without a bound a small
// text of nested brackets overflows the stack. Every value this process holds is parsed by
// `parse_json` or built by our own code a few levels deep, so this bound is what keeps each
// of those recursive walks shallow. Real messages nest below 20 levels (MCP tool schemas are
// the deepest seen); at 256 levels the deepest walk needs under 512 KiB of stack even in the
// sanitizer builds, whose frames are several times larger, against 8 MiB per thread.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Parses JSON text that comes from outside the process: front-end frames, service messages,
// MCP server output, configuration files, REST answers. Text nested deeper than MAX_JSON_DEPTH
// is refused before the value is built, exactly as text that is not JSON: a Json::parse_error
// (out_of_range for a number beyond a double, as nlohmann's own parse), or a discarded value
// (`is_discarded()`) when `allow_exceptions` is false.
Json parse_json(std::string_view text, bool allow_exceptions = true);

// Compact text for the service: pure ASCII.
std::string dump_ascii(const Json& value);

// Compact text for the front ends: UTF-8 as is.
std::string dump_utf8(const Json& value);

// Indented text (two spaces, UTF-8 as is), as used in logs and files.
std::string dump_pretty(const Json& value, int indent = 2);

// Python-like rendering of a value for log lines and error texts: strings in single quotes,
// lists in brackets, objects in braces, True/False/None.
std::string py_repr(const Json& value);

// What Python's str() gives, as log lines show payload members: texts as they are, anything
// else as `py_repr` (a missing member reads None).
std::string py_str(const Json& value);

// Member of an object, or `fallback` when it is missing (or the value is not an object).
Json get_or(const Json& object, std::string_view key, Json fallback);

// Truthiness as the service's peers mean it: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value);

// Text of a value: strings unchanged, everything else as compact JSON.
std::string as_text(const Json& value);

}  // namespace corvane
