// Front ends that stop reading: a stalled one must neither hold up the others' events nor the
// sidecar's memory, and one that answers nothing at all is closed by the keep-alive.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <thread>

#include "support/frontend_client.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_server.hpp"
#include "wire/jsonrpc.hpp"

namespace corvane::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A front end whose socket is paused: after the upgrade it reads nothing (so it answers no ping
// either) until `read_until_closed`. Its receive buffer is made small, so the server's side of
// the connection fills up soon.
class PausedFrontend {
 public:
  explicit PausedFrontend(std::uint16_t port) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  }

  // Reads again: the `seq` of every event until the server closes, and its close code.
  std::pair<std::vector<int>, int> read_until_closed() {
    std::vector<int> seqs;
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) break;
      Json frame = Json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (frame.value("method", "") == "_event") seqs.push_back(frame["params"]["payload"]["seq"]);
    }
    return {seqs, ws_.reason().code};
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

TEST(SlowFrontend, AStalledFrontEndIsClosedAndTheOthersGetEveryEventInOrder) {
  ServerOptions options;
  options.max_queued_bytes = 1024 * 1024;
  options.keepalive_interval = std::chrono::hours(1);  // only the queue bound at work here
  options.shed_grace = std::chrono::seconds(60);       // room to read the close frame later
  SidecarServer server({}, {}, options);
  LogCapture logs("ws_sidecar");
  PausedFrontend paused(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  auto reader = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(2));

  // Events posted as the edge's thread posts them, each reaching the reading front end before
  // the next is posted, until the paused one's socket and queue are full and it is dropped;
  // then some more.
  const std::string fill(32 * 1024, 'x');
  int seq = 0;
  auto stream_one = [&] {
    server.sidecar().post_event(rpc::make_event("test:stream", Json{{"seq", seq}, {"fill", fill}}));
    auto event = reader->next_event(std::chrono::seconds(30));
    ASSERT_TRUE(event) << "event " << seq << " held up by the paused front end";
    ASSERT_EQ((*event)["payload"]["seq"], seq);
    ++seq;
  };
  while (server.connection_count() == 2 && seq < 1000) ASSERT_NO_FATAL_FAILURE(stream_one());
  ASSERT_EQ(server.connection_count(), 1u) << "32 MB later, the paused front end is still there";
  for (int more = 0; more < 20; ++more) ASSERT_NO_FATAL_FAILURE(stream_one());
  const auto count = static_cast<std::size_t>(seq);

  // Dropped once its queue passed the bound, with one warning that names it.
  auto warnings = logs.lines_starting("Client 1 is not reading");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("closing it with 1008"), std::string::npos) << warnings[0];
  EXPECT_TRUE(logs.lines_starting("Client 1 disconnected").empty());

  // Reading again, it finds the events that had left, in order and without a gap, then a close
  // frame that says why.
  auto [seqs, code] = paused.read_until_closed();
  EXPECT_EQ(code, CLOSE_NOT_READING);
  EXPECT_LT(seqs.size(), count);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<int>(i));
  EXPECT_EQ(reader->request("ping", "after")["result"]["response"], "pong: after");
}

TEST(SlowFrontend, AFrontEndThatAnswersNoPingIsClosedAndOneThatDoesStays) {
  ServerOptions options;
  options.keepalive_interval = std::chrono::milliseconds(100);
  SidecarServer server({}, {}, options);
  LogCapture logs("ws_sidecar");
  PausedFrontend silent(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  auto reader = FrontendClient::connect(server.port());

  EXPECT_TRUE(
      logs.wait_for("Client disconnected: 1 Error: no answer to a keep-alive ping within "
                    "100 ms",
                    std::chrono::seconds(30)));
  EXPECT_TRUE(server.wait_connection_count(1));
  // Idle for several intervals, the front end that answers pings stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(reader->request("ping", "idle")["result"]["response"], "pong: idle");
}

}  // namespace
}  // namespace corvane::testing
