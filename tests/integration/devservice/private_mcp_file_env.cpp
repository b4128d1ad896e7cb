// Edges of this program find a private, empty MCP file rather than the user's.
#include "support/private_mcp_file.hpp"

namespace {
[[maybe_unused]] const bool installed = corvane::testing::install_private_mcp_file();
}
