#pragma once
// A local MCP server's JSON-RPC channel (internal to the MCP client; brings in Asio): messages
// go to the server's input one per line, and its output is read line by line. The process
// behind the pipes (its start, error output, end and stopping) is the `ServerProcess`'s.
//
// One per run of the server. Owned by the server's connection and shared with its reading and
// writing tasks; used on the client's loop only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/client/line_splitter.hpp"
#include "mcp/client/rpc_peer.hpp"
#include "mcp/client/server_process.hpp"

namespace corvane::mcp {

class StdioLink : public RpcPeer {
 public:
  StdioLink(Executor executor, std::string id, McpHandlers handlers, const ClientOptions& options);

  // Takes over the started `child`: from now on its output is read and its end watched.
  void start(platform::Child child);

  int pid() const { return process_->pid(); }

  // Bytes the server wrote, handed in directly rather than read from its output, through the
  // same line splitting and handling; `start` is then never called. For a harness that feeds a
  // server's output without a process (a fuzzer).
  void take_output(std::string_view bytes);

  // The longest line a server may write.
  static constexpr std::size_t kMaxLine = 10 * 1024 * 1024;

 protected:
  void transmit(Json message, std::optional<std::int64_t> request_id, HeaderList headers) override;
  std::string explain(std::string why) const override;
  void on_dead() override;

 private:
  std::shared_ptr<StdioLink> self();
  Task<> write_loop();
  Task<> read_stdout();
  void handle_line(std::string_view line);
  void line_too_long(std::string_view first);

  std::shared_ptr<ServerProcess> process_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  LineSplitter taken_{kMaxLine};  // for `take_output`
};

}  // namespace corvane::mcp
