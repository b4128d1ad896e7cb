#pragma once
// One front end's WebSocket (internal to the sidecar; brings in Beast).
// Owned by the sidecar's task that serves it, and shared for the length of a send with the
// broadcaster. Used from the sidecar's loop only. Every write goes through `send`, which queues
// writers in arrival order, so a reply and an event never interleave frames on the connection.

#include <cstdint>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "core/loop.hpp"

namespace corvane {

class FrontendConnection {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  FrontendConnection(std::uint64_t id, boost::asio::ip::tcp::socket socket);

  // Identity number used in log lines; never reused within the process.
  std::uint64_t id() const { return id_; }
  Stream& stream() { return ws_; }

  // Writes one text frame once the writes queued before it are done.
  Task<boost::system::error_code> send(std::string_view text);

  // Ends the connection at once: pending reads and writes fail.
  void close();
  bool closed() const { return closed_; }

 private:
  std::uint64_t id_;
  Stream ws_;
  AsyncMutex write_mutex_;
  bool closed_ = false;
};

}  // namespace corvane
