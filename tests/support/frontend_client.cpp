#include "support/frontend_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <stdexcept>

#include "support/api_traffic.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_event(const std::string& frame) {
  Json parsed = Json::parse(frame, nullptr, false);
  return parsed.is_object() && parsed.value("method", "") == "_event";
}
}  // namespace

struct FrontendClient::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  websocket::stream<beast::tcp_stream> ws{io};
  std::thread thread;
  std::chrono::milliseconds timeout{5000};
  const std::uint64_t traffic_id = api_traffic::next_connection();

  std::mutex mutex;
  std::condition_variable changed;
  struct Frame {
    std::string text;
    bool is_event;
  };
  std::deque<Frame> frames;
  bool closed = false;
  int close_code = 0;

  Impl() = default;
  ~Impl() {
    guard.reset();
    // Stop rather than drain: the stream's own timers would keep the loop busy for their time-out.
    asio::post(io, [this] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }

  // Runs `op` (returning an awaitable) on the client's loop and waits for it, bounded.
  template <typename Result, typename Op>
  Result run(Op op, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    asio::co_spawn(io, op(), [promise](std::exception_ptr ep, Result r) {
      if (ep)
        promise->set_exception(ep);
      else
        promise->set_value(std::move(r));
    });
    if (future.wait_for(limit) != std::future_status::ready) {
      asio::post(io, [this] { beast::get_lowest_layer(ws).cancel(); });
      future.wait_for(limit);
      throw std::runtime_error("front-end client: operation timed out");
    }
    return future.get();
  }

  asio::awaitable<void> reader() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      std::lock_guard lock(mutex);
      if (ec) {
        closed = true;
        if (ec == websocket::error::closed) close_code = ws.reason().code;
        changed.notify_all();
        co_return;
      }
      auto text = beast::buffers_to_string(buffer.data());
      api_traffic::record(traffic_id, api_traffic::Direction::received, text);
      bool event = is_event(text);
      frames.push_back({std::move(text), event});
      buffer.consume(buffer.size());
      changed.notify_all();
    }
  }

  void write(const std::string& data, bool text) {
    api_traffic::record(traffic_id, api_traffic::Direction::sent, data);
    auto ec = run<boost::system::error_code>(
        [&]() -> asio::awaitable<boost::system::error_code> {
          ws.text(text);
          auto [wec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
          co_return wec;
        },
        timeout);
    if (ec) throw std::runtime_error("front-end client: write failed: " + ec.message());
  }
};

namespace {

asio::awaitable<HandshakeResult> open(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port,
                                      const FrontendClientOptions& options) {
  HandshakeResult result;
  auto& tcp_stream = beast::get_lowest_layer(ws);
  tcp_stream.expires_after(options.timeout);
  tcp::endpoint endpoint(asio::ip::make_address(options.host), port);
  auto [cec] = co_await tcp_stream.async_connect(endpoint, use_tuple);
  if (cec) {
    result.error = cec.message();
    co_return result;
  }
  tcp_stream.socket().set_option(tcp::no_delay(true));
  tcp_stream.expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = options.timeout;
  ws.set_option(timeouts);
  if (options.offer_compression) {
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    ws.set_option(deflate);
  }
  if (options.origin) {
    ws.set_option(
        websocket::stream_base::decorator([origin = *options.origin](websocket::request_type& req) {
          req.set(http::field::origin, origin);
        }));
  }
  std::string host =
      options.host_header.empty() ? options.host + ":" + std::to_string(port) : options.host_header;
  websocket::response_type response;
  auto [hec] = co_await ws.async_handshake(response, host, options.target, use_tuple);
  result.http_status = static_cast<int>(response.result_int());
  result.extensions = std::string(response[http::field::sec_websocket_extensions]);
  if (hec) {
    result.error = hec.message();
    co_return result;
  }
  result.upgraded = true;
  co_return result;
}

}  // namespace

FrontendClient::FrontendClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrontendClient::~FrontendClient() = default;

std::unique_ptr<FrontendClient> FrontendClient::connect(std::uint16_t port,
                                                        FrontendClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  auto result = raw->run<HandshakeResult>(
      [raw, port, &options] { return open(raw->ws, port, options); }, options.timeout * 2);
  if (!result.upgraded)
    throw std::runtime_error("front-end client: cannot connect: " + result.error + " (HTTP " +
                             std::to_string(result.http_status) + ")");
  asio::co_spawn(raw->io, raw->reader(), asio::detached);
  return std::unique_ptr<FrontendClient>(new FrontendClient(std::move(impl)));
}

HandshakeResult FrontendClient::try_handshake(std::uint16_t port, FrontendClientOptions options) {
  Impl impl;
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return impl.run<HandshakeResult>([&] { return open(impl.ws, port, options); },
                                   options.timeout * 2);
}

void FrontendClient::send_text(const std::string& text) { impl_->write(text, true); }
void FrontendClient::send_binary(const std::string& bytes) { impl_->write(bytes, false); }
void FrontendClient::send_json(const Json& message) { send_text(dump_utf8(message)); }

void FrontendClient::send_raw(const std::string& bytes) {
  api_traffic::record(impl_->traffic_id, api_traffic::Direction::raw, bytes);
  auto ec = impl_->run<boost::system::error_code>(
      [&]() -> asio::awaitable<boost::system::error_code> {
        auto [wec, n] = co_await asio::async_write(beast::get_lowest_layer(impl_->ws).socket(),
                                                   asio::buffer(bytes), use_tuple);
        co_return wec;
      },
      impl_->timeout);
  if (ec) throw std::runtime_error("front-end client: raw write failed: " + ec.message());
}

Json FrontendClient::request(const std::string& method, const Json& params, const Json& id) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  message["id"] = id;
  send_json(message);
  auto reply = next_reply(impl_->timeout);
  if (!reply) throw std::runtime_error("front-end client: no reply to " + method);
  return *reply;
}

std::optional<std::string> FrontendClient::take(bool events, std::chrono::milliseconds timeout,
                                                bool any) {
  std::unique_lock lock(impl_->mutex);
  std::optional<std::string> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (auto it = impl_->frames.begin(); it != impl_->frames.end(); ++it) {
      if (any || it->is_event == events) {
        found = std::move(it->text);
        impl_->frames.erase(it);
        return true;
      }
    }
    return impl_->closed;
  });
  return found;
}

std::optional<Json> FrontendClient::next_reply(std::chrono::milliseconds timeout) {
  auto frame = take(false, timeout);
  if (!frame) return std::nullopt;
  return Json::parse(*frame, nullptr, false);
}

std::optional<Json> FrontendClient::next_event(std::chrono::milliseconds timeout) {
  auto frame = take(true, timeout);
  if (!frame) return std::nullopt;
  return Json::parse(*frame).at("params");
}

std::vector<Json> FrontendClient::events(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<Json> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto event = next_event(left);
    if (!event) break;
    out.push_back(std::move(*event));
  }
  return out;
}

std::optional<std::string> FrontendClient::next_raw(std::chrono::milliseconds timeout) {
  return take(false, timeout, true);
}

void FrontendClient::close() {
  impl_->run<boost::system::error_code>(
      [this]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, use_tuple);
        co_return ec;
      },
      impl_->timeout);
  wait_closed(impl_->timeout);
}

void FrontendClient::drop() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<int> FrontendClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
  return impl_->close_code;
}

}  // namespace corvane::testing
