// Messages from the service (separated by NUL bytes, up to eight) through the edge's decoding
// and dispatch into the handlers, on an edge with no connection (what it sends goes nowhere),
// then the end of the connection (its workspace syncs and handler tasks stopped). Shell blocks and
// MCP servers must not really start: every process start is refused. The current folder is a fresh
// temporary one, so "." makes a workspace the messages may write into.
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "edge/config.hpp"
#include "edge/edge.hpp"
#include "fuzz_support.hpp"
#include "platform/process.hpp"
#include "workspace/sync_registry.hpp"

namespace {

// The end of a connection as the edge goes through it (a function: g++ 12 gives two coroutine
// lambdas of one function the same symbol).
corvane::Task<> end_connection(corvane::CorvaneEdge& edge) {
  co_await corvane::stop_all_syncs();
  co_await edge.stop_tasks();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const Config config = [] {
    fuzz::prepare_process();
    platform::set_spawn_gate(
        [](const platform::SpawnOptions&) { throw Error("no process starts under the fuzzer"); });
    Config c;
    c.api_url = "http://127.0.0.1:1";
    c.api_key = "key";
    return c;
  }();
  asio::io_context io;
  {
    CorvaneEdge edge(config);
    auto entry = edge.message_entry();
    std::string_view rest = fuzz::as_text(data, size);
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
      auto [message, next] = fuzz::split_once(rest, '\0');
      fuzz::run_task(io, entry(std::string(message)));
      rest = next;
    }
    fuzz::run_task(io, end_connection(edge));
  }
  fuzz::drain(io);
  return 0;
}
