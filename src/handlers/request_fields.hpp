#pragma once
// Reading the members of a request's payload the way the handlers need them: a missing or null
// member takes its default; a member of the wrong kind is a request failure (corvane::Error).

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane {

// Text member; `fallback` when missing or null.
std::string text_member(const Json& payload, std::string_view key,
                        const std::string& fallback = {});

// List of texts; empty when missing or null.
std::vector<std::string> text_list_member(const Json& payload, std::string_view key);

// A number of seconds: `fallback` when missing or null; a number as it is; a text that holds one
// number (such as "30") as that number, whole when written whole.
Json seconds_member(const Json& payload, std::string_view key, const Json& fallback);

}  // namespace corvane
