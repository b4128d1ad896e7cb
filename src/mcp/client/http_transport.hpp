#pragma once
// A remote MCP server spoken to over Streamable HTTP: each message is a POST to the server's
// address, answered by one JSON body or by a stream of Server-Sent Events that carries the
// answer (and whatever the server sends meanwhile). For a legacy server also: the session the
// server assigns ("Mcp-Session-Id", deleted at the end), the stream of messages the server
// starts itself (a GET), and a broken answer stream resumed from its last event
// ("Last-Event-ID", after the server's "retry" pause). TLS is verified against the system's
// authorities (and the tests' own, when given), as the edge's own connection is.
//
// Connections are kept open between requests and reused, so a warm call costs one exchange on
// an open socket. Owned like every run (see rpc_peer.hpp): by its server connection and its
// own tasks, on the client's loop.

#include <memory>
#include <string>

#include "mcp/client/rpc_peer.hpp"

namespace corvane::mcp {

class HttpLink : public RpcPeer {
 public:
  HttpLink(Executor ex, const ServerLaunch& launch, McpHandlers handlers,
           const ClientOptions& options);
  ~HttpLink() override;

  void negotiated(Era era, const std::string& version) override;
  void started() override;

 protected:
  void transmit(Json message, std::optional<std::int64_t> request_id,
                HeaderList extra_headers) override;
  void abandon(std::int64_t id, const char* reason) override;
  void on_dead() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::mcp
