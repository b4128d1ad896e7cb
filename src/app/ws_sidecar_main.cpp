// ws_sidecar: the local WebSocket JSON-RPC server that the desktop front end starts.
// The main thread runs the sidecar's loop until Ctrl+C or SIGTERM (status 0) or until the server
// cannot open (status 1).

#include <CLI/CLI.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/exit_deadline.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "core/worker_pools.hpp"
#include "edge/config.hpp"
#include "platform/process_tree.hpp"
#include "sidecar/edge_lifecycle.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "workspace/sync_settings.hpp"

#ifndef CORVANE_DEFAULT_PORT
#define CORVANE_DEFAULT_PORT 9529
#endif

namespace {

// Ctrl+C and SIGTERM end the process within this time whatever the edge does: stopping waits
// EDGE_STOP_LIMIT (10 s) at most for the edge and RETIRED_LOOP_LIMIT (8 s) for its MCP servers'
// signals, so only an edge whose thread is stuck outside its loop reaches it.
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(20);
// How long work still running on a worker at the end (a save, a walk) may take to finish.
constexpr auto WORKER_JOIN_LIMIT = std::chrono::seconds(5);

corvane::Task<> stop_and_shut_down(corvane::WebSocketSidecar& sidecar) {
  try {
    co_await corvane::stop_edge(sidecar);
  } catch (const std::exception& e) {
    corvane::log::get("ws_sidecar")->error("Error stopping the edge: {}", e.what());
  }
  co_await sidecar.shutdown();
}

int run_sidecar(int argc, char** argv) {
  using namespace corvane;
  log::setup();
  // What the shell blocks and MCP servers leave behind when their parents end comes to us, so
  // that stopping them stops it too.
  platform::become_subreaper();
  // The workspace sync limits come from the environment (and its ".env" file); a bad value
  // stops the start.
  merge_dotenv_once();
  try {
    init_workspace_sync();
  } catch (const std::exception& e) {
    log::get("ws_sidecar")->error("Invalid setting: {}", e.what());
    return 1;
  }

  std::string host = "127.0.0.1";
  int port = CORVANE_DEFAULT_PORT;
  bool debug = false;
  std::vector<std::string> allowed_origins;

  CLI::App app{
      "WebSocket sidecar of the corvane desktop app: the local JSON-RPC server it talks to"};
  app.add_option("--host", host,
                 "Host to bind to. Only loopback by default: with a non-loopback address, any "
                 "program that can reach that address over the network may connect and log in "
                 "(requests must name that address or a loopback name in their Host header; web "
                 "pages and browser extensions still need --allowed-origin)")
      ->capture_default_str();
  app.add_option("--port", port, "Port to listen on")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_flag("--debug", debug, "Enable debug logging");
  app.add_option("--allowed-origin", allowed_origins,
                 "Also accept WebSocket connections from this browser origin, e.g. a web page or a "
                 "browser extension such as chrome-extension://<id> (repeatable)");
  CLI11_PARSE(app, argc, argv);
  if (debug) log::set_debug(true);

  // Signals are caught from here on, so a stop request during start-up still ends cleanly.
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);

  auto logger = log::get("ws_sidecar");
  logger->info("Starting WebSocket sidecar on {}:{}", host, port);

  OriginPolicy policy{host, allowed_origins};
  WebSocketSidecar sidecar(io.get_executor(), std::move(policy));
  register_methods(sidecar);

  int status = 0;
  bool stopped_by_user = false;
  asio::cancellation_signal stop_opening;

  asio::co_spawn(io, sidecar.start_server(host, static_cast<std::uint16_t>(port)),
                 asio::bind_cancellation_slot(stop_opening.slot(), [&](std::exception_ptr ep) {
                   boost::system::error_code ignored;
                   signals.cancel(ignored);
                   if (!ep || stopped_by_user) return;
                   logger->error("Server error: {}", failure_log_text(ep));
                   status = 1;
                 }));

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    logger->info("Server stopped by user");
    stopped_by_user = true;
    corvane::end_process_after(SHUTDOWN_LIMIT, 0, "ws_sidecar");
    stop_opening.emit(asio::cancellation_type::terminal);
    // The edge goes first: its shell blocks, syncs and MCP servers end before the process does.
    asio::co_spawn(io, stop_and_shut_down(sidecar), asio::detached);
  });

  run_loop(io);
  // A failure logged just before the stop still gets its line.
  finish_traced_errors(std::chrono::seconds(2));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_sidecar(argc, argv);
  // Once everything that hands work to the workers is gone.
  corvane::join_worker_pools(WORKER_JOIN_LIMIT);
  return status;
}
