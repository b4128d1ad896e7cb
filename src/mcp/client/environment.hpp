#pragma once
// The environment a local MCP server starts with: an allow-list of ours (never all of it: ours
// may hold the user's API key and the service's settings) plus the entry's own "env".

#include <string>
#include <string_view>
#include <vector>

#include "mcp/client/mcp_types.hpp"

namespace corvane::mcp {

// Whether our variable `name` reaches servers: what a program needs to run as the user's own
// shell would run it (home, search path, locale, time zone, proxies, certificate paths, the
// display and session bus that browser-driving servers open).
bool passes_to_server(std::string_view name);

// "K=V" texts: the allowed ones of `ours` ("K=V" texts, as in environ), then the entry's own
// (which win).
std::vector<std::string> server_environment(const ServerLaunch& launch,
                                            const std::vector<std::string>& ours);

// The same from this process's environment.
std::vector<std::string> server_environment(const ServerLaunch& launch);

}  // namespace corvane::mcp
