#include "sidecar/frontend_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/assert.hpp>
#include <tuple>

namespace corvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

bool is_closed_error(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted ||
         ec == asio::error::shut_down || ec == beast::error::timeout;
}

FrontendConnection::FrontendConnection(std::uint64_t id, tcp::socket socket, TaskGroup& tasks,
                                       EventFailure on_event_failure)
    : id_(id),
      ws_(std::move(socket)),
      tasks_(tasks),
      on_event_failure_(std::move(on_event_failure)) {
  // Pings, pongs and close frames count as signs of life as much as requests do.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
}

void FrontendConnection::configure(std::size_t max_frame_bytes,
                                   std::chrono::steady_clock::duration handshake_timeout) {
  // The handshake has a time limit; an open connection has none (a local front end that dies
  // takes its socket with it, so idle timers would only cost a timer update per frame).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  no_compression.client_enable = false;
  ws_.set_option(no_compression);
  ws_.read_message_max(max_frame_bytes);
  ws_.auto_fragment(false);

  // `text_frame_header` writes what Beast would under these settings: one unmasked, final,
  // uncompressed frame (a server never masks). Under any other settings the direct path is off.
  websocket::permessage_deflate compression;
  ws_.get_option(compression);
  direct_frames_ = !compression.server_enable && !compression.client_enable && !ws_.auto_fragment();
  BOOST_ASSERT_MSG(direct_frames_, "front-end stream settings no longer fit the direct frames");
}

Task<error_code> FrontendConnection::write(const Entry& entry) {
  if (closed_) co_return websocket::error::closed;
  error_code ec;
  if (entry.text) {
    ws_.text(true);
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await ws_.async_write(asio::buffer(entry.text->data(), entry.text->size()), use_tuple);
  } else {
    std::tie(ec) = co_await ws_.async_ping({}, use_tuple);
  }
  if (ec && is_closed_error(ec)) close();
  co_return ec;
}

namespace {

// Header of an unmasked, final text frame (a server's frame) carrying `size` bytes.
std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out) {
  out[0] = 0x81;  // FIN, text
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i)
    out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

}  // namespace

Task<error_code> FrontendConnection::send(std::string text) {
  if (closed_ || shedding_) co_return websocket::error::closed;
  auto& socket = ws_.next_layer();
  if (direct_frames_ && !writing_ && socket.idle() && ws_.is_open()) {
    // Nothing is being written, and Beast writes only from within a read, which is not under way
    // while a request is answered: the frame goes straight to the socket, and usually leaves in
    // this one call, with no wait on the loop.
    std::array<unsigned char, 10> header{};
    const std::size_t header_size = text_frame_header(text.size(), header);
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), header_size),
                                                  asio::buffer(text)};
    error_code ec;
    const std::size_t sent = socket.write_now(frame, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      if (is_closed_error(ec)) close();
      co_return ec;
    }
    const std::size_t total = header_size + text.size();
    if (sent == total) co_return error_code{};
    // The socket took part of it: the rest goes out before anything written after it.
    writing_ = true;
    if (sent < header_size) {
      socket.hold_front(text.data(), text.size());
      socket.hold_front(reinterpret_cast<const char*>(header.data()) + sent, header_size - sent);
    } else {
      const std::size_t done = sent - header_size;
      socket.hold_front(text.data() + done, text.size() - done);
    }
    ec = co_await socket.uncork();
    if (ec && is_closed_error(ec)) close();
    co_await drain();
    co_return ec;
  }
  if (!writing_) {
    // Nothing in flight: write it from here, then whatever was queued meanwhile.
    writing_ = true;
    auto ec = co_await write(Entry{std::make_shared<const std::string>(std::move(text))});
    co_await drain();
    co_return ec;
  }
  auto waiter = std::make_shared<Waiter>();
  queued_bytes_ += text.size();
  queue_.push_back({std::make_shared<const std::string>(std::move(text)), nullptr, waiter});
  co_await waiter->written.wait();
  co_return waiter->ec;
}

FrontendConnection::PostResult FrontendConnection::post(Text text,
                                                        std::shared_ptr<SendBatch> batch) {
  if (closed_ || shedding_) return PostResult::closed;
  if (queued_bytes_ > 0 && queued_bytes_ + text->size() > max_queued_bytes_)
    return PostResult::over_limit;
  if (batch) batch->add();
  queued_bytes_ += text->size();
  enqueue({std::move(text), std::move(batch), nullptr});
  return PostResult::queued;
}

void FrontendConnection::enqueue(Entry entry) {
  queue_.push_back(std::move(entry));
  if (!writing_) {
    writing_ = true;
    tasks_.spawn(ws_.get_executor(), drain_owned(shared_from_this()));
  }
}

Task<> FrontendConnection::drain_owned(std::shared_ptr<FrontendConnection> self) {
  co_await self->drain();
}

void FrontendConnection::finish(Entry& entry, error_code ec) {
  if (entry.text) queued_bytes_ -= entry.text->size();
  if (entry.waiter) {
    entry.waiter->ec = ec;
    entry.waiter->written.set();
  } else if (ec && entry.text && on_event_failure_) {
    on_event_failure_(*this, ec);
  }
  if (entry.batch) entry.batch->finish_one();
}

Task<> FrontendConnection::drain() {
  std::vector<Entry> run;
  while (!queue_.empty()) {
    if (queue_.size() == 1) {
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      auto ec = co_await write(entry);
      finish(entry, ec);
      continue;
    }
    // Several frames waiting: frame them into one buffer and send that once.
    auto& socket = ws_.next_layer();
    socket.cork();
    std::size_t bytes = 0;
    error_code ec;
    while (!queue_.empty() && bytes < MAX_CORKED_BYTES && !ec) {
      run.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (run.back().text) bytes += run.back().text->size();
      ec = co_await write(run.back());
    }
    auto sent = co_await socket.uncork();
    if (!ec) ec = sent;
    if (ec && is_closed_error(ec)) close();
    for (auto& entry : run) finish(entry, ec);
    run.clear();
  }
  if (shedding_ && !closed_) co_await send_close();
  writing_ = false;
}

void FrontendConnection::shed(std::uint16_t code, std::string reason,
                              std::chrono::steady_clock::duration grace) {
  if (closed_ || shedding_) return;
  shedding_ = true;
  shed_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  // What waits is dropped; only the frame being written (if any) still goes out.
  auto dropped = std::move(queue_);
  queue_.clear();
  for (auto& entry : dropped) finish(entry, websocket::error::closed);
  shed_deadline_ = std::make_shared<asio::steady_timer>(ws_.get_executor(), grace);
  shed_deadline_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->close();
  });
  if (!writing_) {
    writing_ = true;
    tasks_.spawn(ws_.get_executor(), drain_owned(shared_from_this()));
  }
}

Task<> FrontendConnection::send_close() {
  auto [ec] = co_await ws_.async_close(shed_reason_, use_tuple);
  (void)ec;
  close();
}

bool FrontendConnection::keepalive_tick() {
  if (closed_ || shedding_) return true;
  if (heard_) {
    heard_ = false;
    pinged_ = false;
    return true;
  }
  if (pinged_) return false;
  pinged_ = true;
  enqueue({nullptr, nullptr, nullptr});
  return true;
}

void FrontendConnection::close_for(std::string reason) {
  if (closed_) return;
  end_reason_ = std::move(reason);
  close();
}

void FrontendConnection::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  auto& socket = ws_.next_layer().next_layer();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (shed_deadline_) shed_deadline_->cancel();
}

}  // namespace corvane
