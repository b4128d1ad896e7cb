#include "mcp/client/stdio_link.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "core/text.hpp"

namespace corvane::mcp {

StdioLink::StdioLink(Executor executor, std::string id, McpHandlers handlers,
                     const ClientOptions& options)
    : RpcPeer(executor, std::move(id), std::move(handlers), options),
      process_(std::make_shared<ServerProcess>(executor, server_id_, options.shutdown_grace)) {}

std::shared_ptr<StdioLink> StdioLink::self() {
  return std::static_pointer_cast<StdioLink>(shared_from_this());
}

void StdioLink::start(platform::Child child) {
  // The process tells its end here only while the output is still being read, which holds
  // this link.
  std::weak_ptr<RpcPeer> weak = shared_from_this();
  process_->start(std::move(child), [weak](std::string why) {
    if (auto link = weak.lock()) link->mark_dead(std::move(why));
  });
  asio::co_spawn(ex_, self()->read_stdout(),
                 [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); });
}

// --- writing --------------------------------------------------------------------------------

void StdioLink::transmit(Json message, std::optional<std::int64_t>, HeaderList) {
  if (!process_->input().is_open()) return;
  outbox_.push_back(dump_utf8(message) + "\n");
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(ex_, self()->write_loop(),
                   [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); });
  }
}

Task<> StdioLink::write_loop() {
  auto s = self();
  auto& in = process_->input();
  while (!outbox_.empty() && in.is_open()) {
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(outbox_.front()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      outbox_.clear();
      if (!is_cancellation(ec) && !dead()) {
        // Most often the server has just exited: then the end of its output reports it,
        // with its exit status and last error output, which say more than the broken pipe.
        co_await process_->wait_until([this] { return process_->is_output_closed(); },
                                      ServerProcess::kExitSettle);
        if (!process_->is_output_closed() && !dead())
          mark_dead(fmt::format("MCP server '{}' stopped reading its input ({})", server_id_,
                                ec.message()));
      }
      break;
    }
    outbox_.pop_front();
  }
  outbox_.clear();
  writing_ = false;
}

// --- reading --------------------------------------------------------------------------------

Task<> StdioLink::read_stdout() {
  auto s = self();
  auto on_line = [this](std::string_view line) { handle_line(line); };
  auto on_overflow = [this](std::string_view first) { line_too_long(first); };
  co_await read_lines(process_->output(), 64 * 1024, kMaxLine, on_line, on_overflow);
  process_->output_closed();
  co_await process_->wait_until(
      [this] { return process_->exit_status().has_value() && process_->error_output_closed(); },
      ServerProcess::kExitSettle);
  const auto& status = process_->exit_status();
  std::string why = status ? fmt::format("MCP server '{}' {}", server_id_, exit_text(*status))
                           : fmt::format("MCP server '{}' closed its output", server_id_);
  mark_dead(why);
}

void StdioLink::take_output(std::string_view bytes) {
  taken_.feed(
      bytes, [this](std::string_view line) { handle_line(line); },
      [this](std::string_view first) { line_too_long(first); });
}

// A server that writes such a line is broken (the answer it held is lost): it is stopped at once
// rather than left to time out.
void StdioLink::line_too_long(std::string_view first) {
  std::string why = fmt::format("MCP server '{}' wrote a line longer than {} bytes; it was stopped",
                                server_id_, kMaxLine);
  report_error("LineTooLong", fmt::format("{}: {}", why, quoted_line(first)));
  mark_dead(why);
}

void StdioLink::handle_line(std::string_view line) {
  if (trim(line).empty()) return;
  if (held_back(line)) return;
  Json message = parse_server_text(line);
  if (message.is_discarded()) {
    report_error("ParseError", fmt::format("MCP server '{}' wrote a line that is not JSON: {}",
                                           server_id_, quoted_line(line)));
    return;
  }
  if (message.is_array() && !message.empty()) {
    for (auto& m : message) receive(std::move(m), line);
    return;
  }
  receive(std::move(message), line);
}

// --- ending ---------------------------------------------------------------------------------

std::string StdioLink::explain(std::string why) const {
  std::string tail = process_->error_tail();
  if (!tail.empty()) why += "\nLast error output of the server:\n" + tail;
  return why;
}

void StdioLink::on_dead() { process_->terminate(); }

}  // namespace corvane::mcp
