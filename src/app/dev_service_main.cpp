// corvane-dev-service: a local stand-in of the service with a console page, for development.
// The main thread runs its loop until Ctrl+C or SIGTERM (status 0), or until it cannot open
// (status 1).

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "devservice/dev_service.hpp"

#ifndef CORVANE_DEFAULT_SIDECAR_PORT
#define CORVANE_DEFAULT_SIDECAR_PORT 9529
#endif

int main(int argc, char** argv) {
  using namespace corvane;
  std::signal(SIGPIPE, SIG_IGN);
  log::setup();

  service::DevServiceOptions options;
  options.sidecar_url = "ws://127.0.0.1:" + std::to_string(CORVANE_DEFAULT_SIDECAR_PORT);
  int port = options.port;
  bool debug = false;

  CLI::App app{
      "corvane development service: a local stand-in of the service for the edge, with a console "
      "page that plays the desktop front end and the service's agent"};
  app.add_option("--port", port, "Port to listen on (the next free one when it is taken)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--api-key", options.api_key,
                 "The API key to accept (default: a random one, printed at start)");
  app.add_option("--sidecar-url", options.sidecar_url,
                 "The ws_sidecar the console page connects to")
      ->capture_default_str();
  app.add_flag("--debug", debug, "Enable debug logging");
  CLI11_PARSE(app, argc, argv);
  if (debug) log::set_debug(true);
  options.port = static_cast<std::uint16_t>(port);
  const bool key_given = !options.api_key.empty();

  auto logger = log::get("corvane-dev-service");
  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::unique_ptr<service::DevService> dev;
  try {
    dev = std::make_unique<service::DevService>(io.get_executor(), options);
    dev->open();
    dev->start();
  } catch (const std::exception& e) {
    logger->error("Cannot start the development service: {}", e.what());
    return 1;
  }

  logger->info("Development service listening on {}", dev->api_url());
  // What a person needs to start: the page, and the key and address an edge logs in with.
  std::cout << "Console:  " << dev->api_url() << "/\n"
            << "API URL:  " << dev->api_url() << "\n"
            << "API key:  " << (key_given ? "(as given with --api-key)" : dev->api_key()) << "\n"
            << "Sidecar:  " << options.sidecar_url << std::endl;

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    logger->info("Development service stopped by user");
    asio::co_spawn(io, dev->shutdown(), asio::detached);
  });
  run_loop(io);
  return 0;
}
