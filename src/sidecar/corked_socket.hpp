#pragma once
// A TCP socket that can hold writes back (internal to the sidecar; brings in Asio and Beast).
// While corked, and while it sends what it held, writes are copied into a buffer and complete at
// once; `uncork` sends the buffer with as few system calls as the kernel allows. A connection's
// writer corks around a run of queued frames, so a burst of events costs one send per front end
// instead of one per event. Writes that Beast makes on its own (pong, close) are held the same
// way, so bytes never interleave. A caller that knows no frame is being written may also write a
// whole frame itself (`write_now`) and leave what the socket did not take to `uncork`.
// Owned by its WebSocket stream; used from one loop only.

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/loop.hpp"

namespace corvane {

class CorkedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  explicit CorkedSocket(socket_type socket) : socket_(std::move(socket)) {
    // Writes made here directly must never wait for the peer; asynchronous ones are unaffected.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          if (!holding()) {
            socket_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_size(data);
          const std::size_t old = held_.size();
          held_.resize(old + n);
          asio::buffer_copy(asio::buffer(held_.data() + old, n), data);
          asio::post(socket_.get_executor(),
                     asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }

  void cork() { corked_ = true; }

  // True while nothing is held or being sent from the hold.
  bool idle() const { return !holding(); }

  // Writes as much of `data` as the socket takes now, without waiting (0 and would_block when it
  // takes nothing). Only between frames: the caller makes sure no other write is under way.
  template <typename ConstBuffers>
  std::size_t write_now(const ConstBuffers& data, boost::system::error_code& ec) {
    return socket_.write_some(data, ec);
  }

  // Holds bytes to go out first at the next `uncork` (the unsent end of a `write_now` frame).
  void hold_front(const char* data, std::size_t size) {
    held_.insert(held_.begin(), data, data + size);
  }

  // Sends everything held (also what arrives while sending), then writes go straight through.
  Task<boost::system::error_code> uncork() {
    corked_ = false;
    boost::system::error_code ec;
    flushing_ = true;
    while (!held_.empty() && !ec) {
      sending_.swap(held_);
      auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(sending_),
                                                 asio::as_tuple(asio::use_awaitable));
      ec = wec;
      sending_.clear();
    }
    held_.clear();
    flushing_ = false;
    // A rare huge burst should not pin its buffer.
    if (sending_.capacity() > (1u << 20)) std::vector<char>().swap(sending_);
    if (held_.capacity() > (1u << 20)) std::vector<char>().swap(held_);
    co_return ec;
  }

 private:
  bool holding() const { return corked_ || flushing_; }

  socket_type socket_;
  std::vector<char> held_;
  std::vector<char> sending_;
  bool corked_ = false;
  bool flushing_ = false;
};

// Closing a WebSocket tears down the TCP socket underneath.
inline void teardown(boost::beast::role_type role, CorkedSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkedSocket& socket, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace corvane
