// A local MCP server's output stream through the client's line splitting and message handling,
// with two of our requests waiting for their answers (ids 1 and 2). The input arrives in two
// reads, cut where its first byte says.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "fuzz_support.hpp"
#include "mcp/client/stdio_link.hpp"

namespace {

using namespace corvane;

// Coroutines as functions: g++ 12 gives two coroutine lambdas of one function the same symbol.
Task<> ask(std::shared_ptr<mcp::StdioLink> link, std::string method) {
  try {
    (void)co_await link->call(std::move(method), Json::object(), std::chrono::seconds(5), true);
  } catch (const std::exception&) {
  }
}

Task<> feed(std::shared_ptr<mcp::StdioLink> link, std::string_view output, std::size_t cut) {
  link->take_output(output.substr(0, cut));
  link->take_output(output.substr(cut));
  link->take_output("\n");
  link->mark_dead("end of the input", true);
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool contained = (fuzz::prepare_process(), true);
  (void)contained;
  if (size == 0) return 0;
  std::string_view output = fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], output.size());

  asio::io_context io;
  mcp::McpHandlers handlers;
  handlers.on_log = [](const Json& params, const std::string&) { (void)params.dump(); };
  handlers.on_message = [](const mcp::ServerMessage& m) { (void)m.raw.dump(); };
  mcp::ClientOptions options;
  options.answer_input = [](const std::string& method, const Json&) -> Json {
    if (method == "roots/list") return Json{{"roots", Json::array()}};
    throw Error("refused");
  };
  auto link = std::make_shared<mcp::StdioLink>(io.get_executor(), "fuzz", handlers, options);
  asio::co_spawn(io, ask(link, "tools/list"), [](const std::exception_ptr&) {});
  asio::co_spawn(io, ask(link, "tools/call"), [](const std::exception_ptr&) {});
  fuzz::run_task(io, feed(link, output, cut));
  fuzz::drain(io);
  return 0;
}
