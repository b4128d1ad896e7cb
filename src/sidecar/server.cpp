#include "sidecar/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "sidecar/frontend_connection.hpp"
#include "wire/jsonrpc.hpp"

namespace corvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto UPGRADE_TIMEOUT = std::chrono::seconds(30);
// Lines quoting a frame stay readable, and a credential in a broken login frame stays out of them.
constexpr std::size_t MAX_LOGGED_FRAME = 200;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("ws_sidecar");
  return log;
}

std::string method_text(const Json& method) {
  return method.is_null() ? std::string("None") : as_text(method);
}

std::string describe_close(const websocket::close_reason& reason) {
  // A close frame without a status reads as code 0; on the wire that is 1005 (no status).
  const auto code = reason.code == websocket::close_code::none
                        ? static_cast<std::uint16_t>(websocket::close_code::no_status)
                        : reason.code;
  if (reason.reason.empty()) return fmt::format("received {} (close frame)", code);
  return fmt::format("received {} ({})", code,
                     std::string_view(reason.reason.data(), reason.reason.size()));
}

}  // namespace

std::string loggable_frame(std::string_view frame) {
  static constexpr std::string_view secret_markers[] = {"apikey", "api_key", "api-key"};
  std::string lower = to_lower(frame.substr(0, std::min(frame.size(), MAX_FRAME_BYTES)));
  for (auto marker : secret_markers)
    if (lower.find(marker) != std::string::npos)
      return fmt::format("<{} bytes, not shown: may hold a credential>", frame.size());
  if (frame.size() <= MAX_LOGGED_FRAME) return utf8_replace_invalid(frame);
  return fmt::format("{}... ({} bytes)", utf8_replace_invalid(frame.substr(0, MAX_LOGGED_FRAME)),
                     frame.size());
}

// ---------------------------------------------------------------------------------------------
// Sidecar state shared with other threads

struct WebSocketSidecar::Listener {
  explicit Listener(Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

// Events waiting for the broadcaster. `items` and `wake_posted` are guarded by `mutex` (posters
// run on any thread); `wake` is touched on the loop only.
struct WebSocketSidecar::Outbox {
  struct Item {
    Json event;
    std::shared_ptr<SendBatch> batch;  // an awaiting broadcast_event; null for posted events
  };
  std::mutex mutex;
  std::deque<Item> items;
  bool wake_posted = false;
  AsyncEvent wake;
};

WebSocketSidecar::WebSocketSidecar(Executor loop, OriginPolicy policy)
    : loop_(std::move(loop)), policy_(std::move(policy)), outbox_(std::make_shared<Outbox>()) {}

WebSocketSidecar::~WebSocketSidecar() = default;

const RpcHandler& WebSocketSidecar::rpc(std::string name, RpcHandler handler) {
  auto [it, inserted] = handlers_.insert_or_assign(name, Method{std::move(handler), {}});
  if (inserted) method_order_.push_back(std::move(name));
  return it->second.handler;
}

void WebSocketSidecar::rpc_text(std::string name, std::string result_json) {
  auto [it, inserted] = handlers_.insert_or_assign(name, Method{nullptr, std::move(result_json)});
  if (inserted) method_order_.push_back(std::move(name));
}

bool WebSocketSidecar::has_method(std::string_view name) const {
  return handlers_.find(std::string(name)) != handlers_.end();
}

// ---------------------------------------------------------------------------------------------
// Opening the server

namespace {

Task<std::vector<tcp::endpoint>> resolve_bind_endpoints(const std::string& host,
                                                        std::uint16_t port) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::passive | tcp::resolver::address_configured,
      use_tuple);
  if (rec) {
    logger()->error("Error binding to port: {}", rec.message());
    throw Error(rec.message());
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
      endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Task<> WebSocketSidecar::start_server(std::string host, std::uint16_t port, ServerOptions options) {
  const auto& log = logger();
  log->info("Starting WebSocket server on {}:{}", host, port);
  max_frame_bytes_ = options.max_frame_bytes;
  max_queued_bytes_ = options.max_queued_bytes;
  keepalive_interval_ = options.keepalive_interval;
  shed_grace_ = options.shed_grace;
  auto endpoints = co_await resolve_bind_endpoints(host, port);

  int attempts = 0;
  int delay = 1;
  for (;;) {
    std::vector<std::shared_ptr<Listener>> opened;
    error_code ec;
    for (const auto& endpoint : endpoints) {
      auto listener = std::make_shared<Listener>(loop_);
      ec = open_listener(listener->acceptor, endpoint);
      if (ec) break;
      opened.push_back(std::move(listener));
    }
    if (!ec) {
      listeners_ = std::move(opened);
      break;
    }
    opened.clear();
    if (ec != asio::error::address_in_use) {
      log->error("Error binding to port: {}", ec.message());
      throw Error(ec.message());
    }
    ++attempts;
    log->warn("Port {} is in use, retrying. Sleeping for {} second...", port, delay);
    co_await sleep_for(options.retry_unit * delay);
    delay *= 2;
    if (attempts >= options.max_retries) {
      log->error("Failed to start server after {} attempts", options.max_retries);
      throw Error("Failed to start server");
    }
    if (stopping_) co_return;
  }
  if (stopping_) {
    listeners_.clear();
    co_return;
  }

  error_code ec;
  port_ = listeners_.front()->acceptor.local_endpoint(ec).port();
  log->info("WebSocket server listening on {}:{}", host, port_);
  tasks_.spawn(loop_, broadcaster());
  tasks_.spawn(loop_, keepalive());
  for (const auto& listener : listeners_) tasks_.spawn(loop_, accept_loop(listener));
  if (options.on_listening) options.on_listening(port_);
  co_await tasks_.join();
}

Task<> WebSocketSidecar::shutdown() {
  stopping_ = true;
  error_code ignored;
  for (const auto& listener : listeners_) listener->acceptor.close(ignored);
  for (const auto& [id, weak] : sockets_)
    if (auto connection = weak.lock()) connection->close();
  outbox_->wake.set();
  if (keepalive_timer_) keepalive_timer_->cancel();
  co_await tasks_.join();
  listeners_.clear();
}

Task<> WebSocketSidecar::accept_loop(std::shared_ptr<Listener> listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(use_tuple);
    if (stopping_) co_return;
    if (ec) {
      if (is_cancellation(ec)) co_return;
      logger()->warn("Accept failed: {}", ec.message());
      // Out of descriptors and the like: give the process a moment instead of spinning.
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<FrontendConnection>(
        next_id_++, std::move(socket), tasks_,
        [this](FrontendConnection& c, error_code ec) { on_event_failure(c, ec); });
    connection->set_max_queued_bytes(max_queued_bytes_);
    tasks_.spawn(loop_, serve_socket(std::move(connection)));
  }
}

// ---------------------------------------------------------------------------------------------
// One connection: the upgrade request is checked before anything else, then served.

Task<> WebSocketSidecar::serve_socket(std::shared_ptr<FrontendConnection> connection) {
  const auto id = connection->id();
  sockets_.emplace(id, connection);
  auto& ws = connection->stream();
  auto& socket = ws.next_layer().next_layer();

  // A client that never finishes its upgrade request is cut off.
  asio::steady_timer deadline(loop_, UPGRADE_TIMEOUT);
  deadline.async_wait([weak = std::weak_ptr<FrontendConnection>(connection)](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->close();
  });
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [rec, bytes] = co_await http::async_read(socket, buffer, parser, use_tuple);
  deadline.cancel();
  if (rec) {
    logger()->debug("Connection {} ended before its upgrade request: {}", id, rec.message());
    connection->close();
    sockets_.erase(id);
    co_return;
  }
  auto request = parser.release();

  auto header = [&](http::field field) -> std::optional<std::string_view> {
    auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return it->value();
  };
  auto origin = header(http::field::origin);
  auto host = header(http::field::host);
  auto verdict = check_handshake(policy_, origin, host);
  if (verdict != HandshakeVerdict::accepted) {
    if (verdict == HandshakeVerdict::origin_refused)
      logger()->warn("Refused WebSocket connection from origin {}", origin.value_or(""));
    else
      logger()->warn("Refused WebSocket connection for host {}", host.value_or("(none)"));
    http::response<http::string_body> response{http::status::forbidden, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = "Forbidden\n";
    response.prepare_payload();
    deadline.expires_after(UPGRADE_TIMEOUT);
    co_await http::async_write(socket, response, use_tuple);
    connection->close();
    sockets_.erase(id);
    co_return;
  }

  connection->configure(max_frame_bytes_, UPGRADE_TIMEOUT);
  auto [aec] = co_await ws.async_accept(request, use_tuple);
  if (aec || stopping_) {
    if (aec) logger()->debug("WebSocket handshake of connection {} failed: {}", id, aec.message());
    connection->close();
    sockets_.erase(id);
    co_return;
  }
  co_await handle_websocket(connection);
  sockets_.erase(id);
}

Task<> WebSocketSidecar::handle_websocket(std::shared_ptr<FrontendConnection> connection) {
  const auto& log = logger();
  const auto id = connection->id();
  log->info("Client connected: {}", id);
  front_ends_.emplace(id, connection);

  beast::flat_buffer buffer;
  try {
    for (;;) {
      auto [ec, n] = co_await connection->stream().async_read(buffer, use_tuple);
      if (ec) {
        if (connection->shedding()) {
          // Told already, by the warning that closed it.
        } else if (!connection->end_reason().empty()) {
          log->info("Client disconnected: {} Error: {}", id, connection->end_reason());
        } else if (ec == websocket::error::closed) {
          const auto& reason = connection->stream().reason();
          if (reason.code != websocket::close_code::normal &&
              reason.code != websocket::close_code::going_away)
            log->info("Client disconnected: {} Error: {}", id, describe_close(reason));
        } else if (ec == websocket::error::message_too_big) {
          log->warn("Client {} sent a frame larger than {} bytes; closing it with 1009", id,
                    max_frame_bytes_);
        } else if (!(stopping_ && is_cancellation(ec))) {
          log->info("Client disconnected: {} Error: {}", id, ec.message());
        }
        break;
      }
      connection->heard();
      std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      bool sent = co_await handle_websocket_message(*connection, frame);
      // Pongs are read only between requests: a long one must not make the peer look silent.
      connection->heard();
      buffer.consume(buffer.size());
      // A rare large frame should not pin its memory for the life of the connection.
      if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
      if (!sent) break;
    }
  } catch (const std::exception& e) {
    log_error_with_trace(log, std::string("WebSocket handler error: ") + e.what(), e);
  }
  connection->close();
  front_ends_.erase(id);
  log->info("Client removed: {}, {} edges remaining", id, front_ends_.size());
}

Task<bool> WebSocketSidecar::send_reply(FrontendConnection& connection, std::string reply) {
  auto ec = co_await connection.send(std::move(reply));
  if (ec) logger()->debug("Reply to client {} not sent: {}", connection.id(), ec.message());
  co_return !ec;
}

Task<bool> WebSocketSidecar::handle_websocket_message(FrontendConnection& connection,
                                                      std::string_view frame) {
  const auto& log = logger();
  Json request = parse_json(frame, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    log->error("Invalid JSON received: {}", loggable_frame(frame));
    std::string text = dump_utf8(rpc::error_reply_without_id(rpc::PARSE_ERROR, "Parse error"));
    co_return co_await send_reply(connection, std::move(text));
  }

  Json reply;
  std::string fixed_reply;  // the whole reply's text, for a method with a fixed result
  try {
    if (!request.is_object())
      throw Error(fmt::format("a request must be a JSON object, not {}", request.type_name()));
    auto take = [&request](std::string_view key) -> Json {
      auto it = request.find(key);
      return it == request.end() ? Json() : std::move(*it);
    };
    Json method = take("method");
    Json params = take("params");
    Json id = take("id");
    log->info("Received request: {}", method_text(method));
    auto it =
        method.is_string() ? handlers_.find(method.get_ref<const std::string&>()) : handlers_.end();
    if (it == handlers_.end()) {
      reply = rpc::error_reply(std::move(id), rpc::METHOD_NOT_FOUND,
                               fmt::format("Method '{}' not found", method_text(method)));
    } else if (!it->second.handler) {
      fixed_reply = rpc::success_reply_text(id, it->second.result_json);
    } else {
      std::optional<Json> result;
      std::string failure;
      try {
        result = co_await it->second.handler(std::move(params));
      } catch (const std::exception& e) {
        log_error_with_trace(
            log, fmt::format("Error handling method {}: {}", method_text(method), e.what()), e);
        failure = e.what();
      }
      reply = result ? rpc::success_reply(std::move(id), std::move(*result))
                     : rpc::error_reply(std::move(id), rpc::SERVER_ERROR, std::move(failure));
    }
  } catch (const std::exception& e) {
    log_error_with_trace(log, std::string("Error processing message: ") + e.what(), e);
    reply = rpc::error_reply_without_id(rpc::INTERNAL_ERROR,
                                        fmt::format("Internal error: {}", e.what()));
  }
  // Chosen before the co_await: g++ 12 destroys a conditional's temporary twice inside one.
  std::string text = fixed_reply.empty() ? dump_utf8(reply) : std::move(fixed_reply);
  co_return co_await send_reply(connection, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Events

void WebSocketSidecar::post_event(Json event) {
  auto box = outbox_;
  bool wake;
  {
    std::lock_guard lock(box->mutex);
    box->items.push_back({std::move(event), nullptr});
    wake = !box->wake_posted;
    box->wake_posted = true;
  }
  if (wake) {
    asio::post(loop_, [box] {
      {
        std::lock_guard lock(box->mutex);
        box->wake_posted = false;
      }
      box->wake.set();
    });
  }
}

Task<> WebSocketSidecar::broadcast_event(Json event) {
  if (stopping_) co_return;
  auto batch = std::make_shared<SendBatch>();
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->items.push_back({std::move(event), batch});
  }
  outbox_->wake.set();
  co_await batch->done.wait();
}

Task<> WebSocketSidecar::broadcaster() {
  auto box = outbox_;
  // Bytes queued since the writers last had a turn on the loop.
  std::size_t unyielded = 0;
  for (;;) {
    std::optional<Outbox::Item> item;
    {
      std::lock_guard lock(box->mutex);
      if (!box->items.empty()) {
        item.emplace(std::move(box->items.front()));
        box->items.pop_front();
      }
    }
    if (!item) {
      if (stopping_) co_return;
      unyielded = 0;
      box->wake.reset();
      co_await box->wake.wait();
      continue;
    }
    if (!stopping_) {
      try {
        unyielded += send_event_now(std::move(item->event), item->batch);
      } catch (const std::exception& e) {
        log_error_with_trace(logger(), std::string("Error broadcasting event: ") + e.what(), e);
      }
    }
    if (item->batch) item->batch->finish_one();
    // A burst of posted events is queued in runs that the writers send in between; queuing it
    // all in one turn would let even a front end that reads keep up only on paper.
    if (unyielded >= MAX_CORKED_BYTES) {
      unyielded = 0;
      co_await asio::post(loop_, asio::use_awaitable);
    }
  }
}

std::size_t WebSocketSidecar::send_event_now(Json event, const std::shared_ptr<SendBatch>& batch) {
  const auto& log = logger();
  if (front_ends_.empty()) {
    const Json* type = event.is_object() && event.contains("type") ? &event["type"] : nullptr;
    log->warn("No connected edges to broadcast event: {}",
              type && !type->is_null() ? as_text(*type) : std::string("unknown"));
    return 0;
  }
  auto text =
      std::make_shared<const std::string>(dump_utf8(rpc::event_notification(std::move(event))));
  std::vector<std::shared_ptr<FrontendConnection>> snapshot;
  snapshot.reserve(front_ends_.size());
  for (const auto& [id, connection] : front_ends_) snapshot.push_back(connection);
  // Queued on every connection without waiting for any: a front end that does not keep up
  // is closed instead of holding up the others.
  for (const auto& connection : snapshot) {
    switch (connection->post(text, batch)) {
      case FrontendConnection::PostResult::queued:
        break;
      case FrontendConnection::PostResult::closed:
        forget_closed(*connection);
        break;
      case FrontendConnection::PostResult::over_limit:
        shed_slow(*connection);
        break;
    }
  }
  return text->size();
}

void WebSocketSidecar::shed_slow(FrontendConnection& connection) {
  if (front_ends_.erase(connection.id()) == 0) return;
  logger()->warn(
      "Client {} is not reading: {} bytes of events unsent would pass the limit of {}; closing "
      "it with {}",
      connection.id(), connection.queued_bytes(), max_queued_bytes_, CLOSE_NOT_READING);
  connection.shed(CLOSE_NOT_READING,
                  fmt::format("not reading: over {} bytes of events unsent", max_queued_bytes_),
                  shed_grace_);
}

Task<> WebSocketSidecar::keepalive() {
  keepalive_timer_ = std::make_shared<asio::steady_timer>(loop_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive_interval_);
  const std::string interval = ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000)
                                                      : fmt::format("{} ms", ms.count());
  while (!stopping_) {
    keepalive_timer_->expires_after(keepalive_interval_);
    error_code ec;
    co_await keepalive_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_) break;
    std::vector<std::shared_ptr<FrontendConnection>> silent;
    for (const auto& [id, connection] : front_ends_)
      if (!connection->keepalive_tick()) silent.push_back(connection);
    for (const auto& connection : silent)
      connection->close_for(fmt::format("no answer to a keep-alive ping within {}", interval));
  }
}

void WebSocketSidecar::forget_closed(FrontendConnection& connection) {
  if (front_ends_.erase(connection.id()) == 0) return;
  logger()->warn("Client {} disconnected, removing from connected_edges", connection.id());
  connection.close();
}

void WebSocketSidecar::on_event_failure(FrontendConnection& connection, error_code ec) {
  if (connection.closed() || is_closed_error(ec)) {
    forget_closed(connection);
  } else {
    logger()->error("Error sending event to edge {}: {}", connection.id(), ec.message());
  }
}

}  // namespace corvane
