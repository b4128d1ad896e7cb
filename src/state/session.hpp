#pragma once
// The seam between the edge and its request handlers. Handlers see the edge only through this
// interface; `CorvaneEdge` implements it, tests use a fake that records what was sent.
// Every member is used from the edge's loop.

#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeConfig;    // state/edge_config.hpp
class MCPCollector;  // mcp/mcp_collector.hpp

class EdgeSession {
 public:
  virtual ~EdgeSession() = default;

  // Sends one envelope when connected, drops it silently otherwise. Completes once the message
  // has been handed to the connection, so a caller that awaits it is slowed by a slow service.
  virtual Task<> send_response(Json message) = 0;

  virtual EdgeConfig& edge_config() = 0;
  virtual std::string edge_id() const = 0;
  virtual std::string user_id() const = 0;
  virtual std::string api_url() const = 0;
  virtual std::string api_key() const = 0;

  // The edge's MCP collector, or null when it has none.
  virtual std::shared_ptr<MCPCollector> mcp_collector() = 0;
  virtual void set_mcp_collector(std::shared_ptr<MCPCollector> collector) = 0;
};

// A request handler: the payload of one message and the session it came on.
using Handler = Task<> (*)(Json payload, EdgeSession& client);

}  // namespace corvane
