#pragma once
// One front end's WebSocket (internal to the sidecar; brings in Beast).
// Owned by the sidecar's task that serves it, and shared with its writer task and, for the length
// of a broadcast, with the broadcaster. Used from the sidecar's loop only.
// Every frame goes through one queue in arrival order, so a reply and an event never interleave
// frames. Replies are written by the request's own task when nothing else is being written;
// events are queued and written by a writer task, so one broadcast reaches every front end
// without waiting for each socket in turn, and a run of queued frames leaves in one send.
// The queue is bounded in bytes: a front end that stops reading is closed (`shed`) instead of
// holding up the others or the sidecar's memory. Keep-alive pings go through the same queue.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async_event.hpp"
#include "core/loop.hpp"
#include "sidecar/corked_socket.hpp"

namespace corvane {

// Bytes of queued frames sent together in one go.
inline constexpr std::size_t MAX_CORKED_BYTES = 256 * 1024;

// Errors of a write or read that mean the peer or the socket is gone.
bool is_closed_error(const boost::system::error_code& ec);

// The front ends one awaited broadcast still writes to; `done` is set when none is left.
struct SendBatch {
  void add() { ++remaining; }
  void finish_one() {
    if (--remaining == 0) done.set();
  }
  std::size_t remaining = 1;  // the broadcaster's own hold, released once it queued everything
  AsyncEvent done;
};

class FrontendConnection : public std::enable_shared_from_this<FrontendConnection> {
 public:
  using Stream = boost::beast::websocket::stream<CorkedSocket>;
  using Text = std::shared_ptr<const std::string>;
  // Called when a queued event could not be written.
  using EventFailure = std::function<void(FrontendConnection&, boost::system::error_code)>;

  FrontendConnection(std::uint64_t id, boost::asio::ip::tcp::socket socket, TaskGroup& tasks,
                     EventFailure on_event_failure);

  // Identity number used in log lines; never reused within the process.
  std::uint64_t id() const { return id_; }
  Stream& stream() { return ws_; }

  // The stream's settings, before its handshake: no compression, one frame per message, a size
  // limit on what is read, a time limit on the handshake only. A reply written straight to the
  // socket is framed here, not by Beast, and that is right only under exactly these settings:
  // they are checked after being set, and a stream without them never takes that path.
  void configure(std::size_t max_frame_bytes,
                 std::chrono::steady_clock::duration handshake_timeout);

  // Writes one text frame after the frames queued before it; completes once written.
  Task<boost::system::error_code> send(std::string text);

  enum class PostResult { queued, closed, over_limit };
  // Queues one text frame (an event) without waiting. `over_limit` when the bytes not yet
  // written would pass `max_queued_bytes` with it; nothing is queued then (the caller sheds the
  // connection). An event always fits into an empty queue, however large.
  PostResult post(Text text, std::shared_ptr<SendBatch> batch = {});

  // Bytes queued and not yet written (the frame being written included).
  std::size_t queued_bytes() const { return queued_bytes_; }
  void set_max_queued_bytes(std::size_t limit) { max_queued_bytes_ = limit; }

  // Closes a front end that does not keep up: what is queued is dropped, the frame being written
  // is finished, then a close frame with `code` and `reason` goes out. Whatever is still
  // unwritten after `grace` is cut off with the socket.
  void shed(std::uint16_t code, std::string reason, std::chrono::steady_clock::duration grace);
  bool shedding() const { return shedding_; }

  // One keep-alive step, called at a fixed interval: false once the peer sent nothing at all
  // (no frame, no pong) since the previous step, which already found it silent and pinged it.
  bool keepalive_tick();
  // Anything arrived from the peer.
  void heard() { heard_ = true; }

  // Ends the connection at once: pending reads and writes fail.
  void close();
  // The same, recording why for the reading loop's log line.
  void close_for(std::string reason);
  const std::string& end_reason() const { return end_reason_; }
  bool closed() const { return closed_; }

 private:
  struct Waiter {
    AsyncEvent written;
    boost::system::error_code ec;
  };
  struct Entry {
    Text text;                         // null: a keep-alive ping
    std::shared_ptr<SendBatch> batch;  // awaited broadcast, if any
    std::shared_ptr<Waiter> waiter;    // a queued reply's caller
  };

  Task<boost::system::error_code> write(const Entry& entry);
  void enqueue(Entry entry);
  // Writes what is queued, then clears `writing_`; sends the close frame of a shed connection.
  Task<> drain();
  void finish(Entry& entry, boost::system::error_code ec);
  static Task<> drain_owned(std::shared_ptr<FrontendConnection> self);
  Task<> send_close();

  std::uint64_t id_;
  Stream ws_;
  TaskGroup& tasks_;
  EventFailure on_event_failure_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_queued_bytes_ = SIZE_MAX;
  bool writing_ = false;
  bool direct_frames_ = false;  // set by `configure` once the settings are checked
  bool closed_ = false;
  bool shedding_ = false;
  boost::beast::websocket::close_reason shed_reason_;
  std::shared_ptr<asio::steady_timer> shed_deadline_;
  bool heard_ = true;
  bool pinged_ = false;
  std::string end_reason_;
};

}  // namespace corvane
