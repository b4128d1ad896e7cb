// corvane-edge: runs one edge on the main thread until it stops or the user interrupts it.

#include <CLI/CLI.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <iostream>

#include "core/error.hpp"
#include "core/exit_deadline.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "core/worker_pools.hpp"
#include "edge/config.hpp"
#include "edge/edge.hpp"
#include "edge/rest_client.hpp"
#include "platform/process_tree.hpp"
#include "workspace/sync_settings.hpp"

namespace {

// How long work still running on a worker at the end (a save, a walk) may take to finish.
constexpr auto WORKER_JOIN_LIMIT = std::chrono::seconds(5);

int run_edge(int argc, char** argv) {
  using namespace corvane;
  // A front end that closed our output must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  log::setup();
  // What the shell blocks and MCP servers leave behind when their parents end comes to us, so
  // that stopping them stops it too.
  platform::become_subreaper();
  merge_dotenv_once();
  try {
    init_workspace_sync();
  } catch (const std::exception& e) {
    std::cerr << "Invalid setting: " << e.what() << "\n";
    return 1;
  }

  CLI::App app{"corvane edge: connects this computer to the corvane service"};
  CliArgs args;
  std::string api_url, api_key, workspace;
  app.add_option("--api-url", api_url, "REST address of the service");
  app.add_option("--api-key", api_key, "API key");
  app.add_flag("--debug", args.debug, "Debug logging");
  app.add_option(
      "--add-workspace-path", workspace,
      "Folder to add to the edge's workspaces once the service has sent its configuration");
  CLI11_PARSE(app, argc, argv);
  if (!api_url.empty()) args.api_url = api_url;
  if (!api_key.empty()) args.api_key = api_key;
  if (!workspace.empty()) args.add_workspace_path = workspace;

  int status = 0;
  try {
    Config config = default_config();
    config.update_from_args(args);
    log::setup(config.log_level == "DEBUG");

    asio::io_context io;
    // Everything below runs on this loop; the edge's configuration subscriber starts on it.
    LoopScope scope(io.get_executor());

    // A valid key first, asked for on the console when it is missing or refused. The console
    // is read on a worker thread, so the loop keeps running meanwhile; Ctrl+C at the prompt
    // ends the process with status 1.
    {
      auto console = make_terminal_console();
      bool have_key = false;
      std::exception_ptr failure;
      asio::co_spawn(
          io, ensure_api_key(normalize_api_url(config.api_url), config.api_key, true, *console),
          [&](std::exception_ptr ep, bool ok) {
            failure = ep;
            have_key = ok;
          });
      io.run();
      io.restart();
      if (failure) std::rethrow_exception(failure);
      if (!have_key) return 1;
    }

    CorvaneEdge edge(config);
    asio::cancellation_signal stop;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      // As the sidecar: past its orderly stop (shell blocks, MCP servers), the process ends.
      end_process_after(std::chrono::seconds(20), 0, "corvane-edge");
      stop.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(io, edge.start(),
                   asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr& ep) {
                     signals.cancel();
                     // The MCP servers' sessions and pipes would keep the loop running.
                     edge.close_mcp_servers();
                     if (!ep) return;
                     log::get("corvane-edge")->error("Edge stopped: {}", failure_log_text(ep));
                     status = 1;
                   }));
    run_loop(io);
    finish_traced_errors(std::chrono::seconds(2));
  } catch (const std::exception& e) {
    std::cerr << "corvane-edge: " << e.what() << "\n";
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_edge(argc, argv);
  // Once everything that hands work to the workers is gone.
  corvane::join_worker_pools(WORKER_JOIN_LIMIT);
  return status;
}
