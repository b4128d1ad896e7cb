#include "workspace/ensure_synced.hpp"

namespace corvane {

Task<> ensure_workspace_synced(EdgeSession& /*client*/, const std::string& /*full_path*/) {
  co_return;  // placeholder until the workspace sync manager lands
}

}  // namespace corvane
