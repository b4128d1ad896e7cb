#pragma once
// What a remote MCP server is told in HTTP headers besides the JSON-RPC body: the standard
// "Mcp-Method" and "Mcp-Name", and tool arguments a tool's input schema marks with
// "x-mcp-header" (mirrored as "Mcp-Param-{name}", so gateways can route without the body).
// Pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::mcp {

// One argument mirrored into a header: the header's name part and the chain of "properties"
// keys that leads to the argument.
struct ParamHeader {
  std::string name;
  std::vector<std::string> path;
};

// The "x-mcp-header" annotations of a tool's input schema. Throws Error naming the fault when
// one is invalid (empty, not a header token, repeated, on a type other than string, integer or
// boolean, or where no chain of "properties" reaches it); such a tool cannot be called rightly.
std::vector<ParamHeader> param_headers_of(const Json& input_schema);

// ("Mcp-Param-{name}", value) for each annotated argument present in `arguments` (null and
// missing ones are left out).
std::vector<std::pair<std::string, std::string>> param_header_values(
    const std::vector<ParamHeader>& headers, const Json& arguments);

// "Mcp-Method" and, for the methods that name a tool, prompt or resource, "Mcp-Name".
std::vector<std::pair<std::string, std::string>> standard_headers(const Json& message);

// A text as a header value: as it is when it is plain visible ASCII without surrounding
// spaces, else "=?base64?{base64 of its UTF-8}?=".
std::string header_value(std::string_view text);

}  // namespace corvane::mcp
