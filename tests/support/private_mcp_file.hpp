#pragma once
// Keeps the edge's MCP file step off the user's own configuration in tests: while installed, every
// edge of the test program finds a private MCP file (CORVANE_MCP_CONFIG) in a temp folder, holding
// no servers, instead of looking in the working folder, /etc and the home folder.

namespace corvane::testing {

// Registers a gtest environment that sets it up for the whole program. Call from a static
// initializer: `static const bool installed = install_private_mcp_file();`.
bool install_private_mcp_file();

}  // namespace corvane::testing
