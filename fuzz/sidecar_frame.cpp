// A front end's frame through the sidecar's JSON-RPC handling, every method registered, on a
// connection without a socket (its replies go nowhere). The server listens on a loopback port of
// its own, so its event broadcaster runs. After each frame the edge is stopped and the sidecar
// shut down as the program does at its end, so nothing carries over to the next.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "sidecar/edge_lifecycle.hpp"
#include "sidecar/frontend_connection.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"

namespace {

// A function, not a lambda: g++ 12 gives two coroutine lambdas of one function the same symbol.
corvane::Task<> answer_then_stop(corvane::WebSocketSidecar& sidecar,
                                 corvane::FrontendConnection& connection,
                                 const std::string& frame) {
  co_await sidecar.handle_websocket_message(connection, frame);
  co_await corvane::stop_edge(sidecar);
  co_await sidecar.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const bool contained = (fuzz::prepare_process(), true);
  (void)contained;
  const std::string frame(fuzz::as_text(data, size));
  asio::io_context io;
  {
    WebSocketSidecar sidecar(io.get_executor());
    register_methods(sidecar);
    bool listening = false, served = false;
    ServerOptions options;
    options.on_listening = [&](std::uint16_t) { listening = true; };
    asio::co_spawn(io, sidecar.start_server("127.0.0.1", 0, options),
                   [&](const std::exception_ptr&) { served = true; });
    while (!listening && !served) io.run_one();
    if (!listening) {
      std::fprintf(stderr, "the sidecar could not listen on loopback\n");
      std::abort();
    }
    TaskGroup tasks;
    auto connection = std::make_shared<FrontendConnection>(
        1, asio::ip::tcp::socket(io), tasks, [](FrontendConnection&, boost::system::error_code) {});
    connection->close();
    fuzz::run_task(io, answer_then_stop(sidecar, *connection, frame));
    while (!served) io.run_one();
  }
  fuzz::drain(io);
  return 0;
}
