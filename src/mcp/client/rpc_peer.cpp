#include "mcp/client/rpc_peer.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::mcp {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  if (timeout == kNoTimeout) return Clock::time_point::max();
  return Clock::now() + timeout;
}

// The client capability a server's request for input needs.
const char* capability_for(std::string_view method) {
  if (method == "elicitation/create") return "elicitation";
  if (method == "sampling/createMessage") return "sampling";
  if (method == "roots/list") return "roots";
  return nullptr;
}

// Without an "id" a message is neither an answer nor a request: a notification, which is only
// ever handed on.
bool is_notification_text(std::string_view text) {
  return text.find("\"id\"") == std::string_view::npos &&
         text.find("\"method\"") != std::string_view::npos;
}

}  // namespace

Json parse_server_text(std::string_view text) {
  std::optional<std::string> repaired = json_unicode_repaired(text);
  if (repaired) text = *repaired;
  return parse_json(text, false);
}

std::string quoted_line(std::string_view line) {
  constexpr std::size_t kQuoted = 500;
  std::string s = utf8_replace_invalid(line.substr(0, std::min(line.size(), kQuoted)));
  if (line.size() > kQuoted) s += "...";
  return s;
}

std::optional<std::int64_t> RpcError::code() const {
  if (error_.is_object())
    if (auto c = error_.find("code"); c != error_.end() && c->is_number_integer())
      return c->get<std::int64_t>();
  return std::nullopt;
}

std::string refusal_text(const std::string& server_id, const std::string& method,
                         const Json& error) {
  std::string text = error.is_object() ? as_text(get_or(error, "message", "")) : as_text(error);
  Json code = get_or(error, "code", nullptr);
  return fmt::format("MCP server '{}' refused '{}': {}{}", server_id, method, text,
                     code.is_null() ? "" : fmt::format(" (code {})", code.dump()));
}

struct RpcPeer::Pending {
  Pending(const Executor& ex, Clock::time_point deadline, std::string m)
      : timer(ex, deadline), method(std::move(m)) {}
  asio::steady_timer timer;
  std::string method;
  std::int64_t id = 0;  // the current one: a request sent again gets a new id
  bool done = false;
  Json result;
  std::exception_ptr failure;
};

RpcPeer::RpcPeer(Executor ex, std::string server_id, McpHandlers handlers,
                 const ClientOptions& options)
    : ex_(std::move(ex)),
      server_id_(std::move(server_id)),
      handlers_(std::move(handlers)),
      options_(options),
      logger_(log::get("corvane-mcp")),
      relay_(options.relay_rate, options.relay_burst) {}

RpcPeer::~RpcPeer() = default;

void RpcPeer::set_ready(std::shared_ptr<std::atomic<bool>> running_flag) {
  ready_ = true;
  running_flag_ = std::move(running_flag);
  if (running_flag_) running_flag_->store(!dead_);
}

// --- requests -------------------------------------------------------------------------------

Task<Json> RpcPeer::call(std::string method, Json params, std::chrono::milliseconds timeout,
                         bool cancellable, HeaderList extra_headers) {
  auto self = shared_from_this();
  if (dead_) throw Error(death_);
  std::int64_t id = next_id_++;
  auto p = std::make_shared<Pending>(ex_, deadline_after(timeout), method);
  p->id = id;
  pending_.emplace(id, p);
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  transmit(std::move(message), id, std::move(extra_headers));

  boost::system::error_code ec;
  if (!p->done) co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!p->done) {
    pending_.erase(p->id);
    const char* reason = ec ? "Request cancelled" : "Request timed out";
    if (cancellable && !dead_) abandon(p->id, reason);
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    throw RequestTimedOut(fmt::format("MCP server '{}' did not answer '{}' within {}", server_id_,
                                      method, seconds_text(timeout)));
  }
  if (p->failure) std::rethrow_exception(p->failure);
  co_return std::move(p->result);
}

void RpcPeer::notify(const std::string& method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  transmit(std::move(message), std::nullopt, {});
}

void RpcPeer::abandon(std::int64_t id, const char* reason) {
  notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
}

std::optional<std::int64_t> RpcPeer::renumber(std::int64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  auto p = it->second;
  pending_.erase(it);
  std::int64_t fresh = next_id_++;
  p->id = fresh;
  pending_.emplace(fresh, std::move(p));
  return fresh;
}

void RpcPeer::fail_request(std::int64_t id, std::exception_ptr failure) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto p = it->second;
  pending_.erase(it);
  p->done = true;
  p->failure = std::move(failure);
  p->timer.cancel();
}

void RpcPeer::fail_all(const std::string& why) {
  auto in_flight = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : in_flight) {
    p->done = true;
    p->failure = std::make_exception_ptr(Error(why));
    p->timer.cancel();
  }
}

void RpcPeer::mark_dead(const std::string& why, bool expected) {
  if (dead_) return;
  dead_ = true;
  if (running_flag_) running_flag_->store(false);
  death_ = explain(why);
  if (expected)
    logger_->info("{}", why);
  else if (ready_)
    logger_->error("{}", death_);
  fail_all(death_);
  on_dead();
}

// --- what arrives ---------------------------------------------------------------------------

void RpcPeer::receive(Json message, std::string_view raw) {
  auto invalid = [&] {
    report_error("InvalidMessage",
                 fmt::format("MCP server '{}' wrote a line that is not a JSON-RPC message: {}",
                             server_id_, quoted_line(raw)));
  };
  if (!message.is_object()) return invalid();
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end()) {
    if (!method->is_string()) return invalid();
    if (id != message.end() && !id->is_null()) return handle_server_request(std::move(message));
    return handle_notification(std::move(message));
  }
  if (id != message.end() && (message.contains("result") || message.contains("error")))
    return handle_response(message);
  invalid();
}

void RpcPeer::handle_response(Json& message) {
  const Json& id = message["id"];
  std::shared_ptr<Pending> p;
  if (id.is_number_integer()) {
    auto it = pending_.find(id.get<std::int64_t>());
    if (it != pending_.end()) {
      p = it->second;
      pending_.erase(it);
    }
  }
  if (!p) {
    logger_->debug("MCP server '{}': dropped an answer to no request in flight (id {})", server_id_,
                   id.dump());
    return;
  }
  p->done = true;
  if (auto e = message.find("error"); e != message.end() && !e->is_null()) {
    p->failure = std::make_exception_ptr(RpcError(refusal_text(server_id_, p->method, *e), *e));
  } else {
    p->result = std::move(message["result"]);
  }
  p->timer.cancel();
}

void RpcPeer::handle_server_request(Json message) {
  const std::string method = message["method"].get<std::string>();
  Json id = message["id"];
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  const char* capability = capability_for(method);
  if (method == "ping") {
    reply["result"] = Json::object();
  } else if (capability && options_.answer_input && options_.capabilities.is_object() &&
             options_.capabilities.contains(capability)) {
    try {
      reply["result"] = options_.answer_input(method, get_or(message, "params", Json::object()));
    } catch (const std::exception& e) {
      reply["error"] = {{"code", -32603}, {"message", e.what()}};
    }
  } else {
    // Never promised (no capability declared): the server must not rely on an answer.
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  send_raw(std::move(reply));
  ServerMessage m;
  m.kind = ServerMessage::Kind::request;
  m.server_id = server_id_;
  m.method = method;
  m.id = std::move(id);
  m.raw = std::move(message);
  if (admit()) deliver(m);
}

void RpcPeer::handle_notification(Json message) {
  const std::string method = message["method"].get<std::string>();
  if (!admit()) return;
  if (method == "notifications/message") {
    if (!handlers_.on_log) return;
    try {
      handlers_.on_log(get_or(message, "params", Json::object()), server_id_);
    } catch (const std::exception& e) {
      logger_->error("MCP server '{}': log handler failed: {}", server_id_, e.what());
    }
    return;
  }
  ServerMessage m;
  m.kind = ServerMessage::Kind::notification;
  m.server_id = server_id_;
  m.method = method;
  m.raw = std::move(message);
  deliver(m);
}

void RpcPeer::report_error(const char* kind, std::string text) {
  if (std::string_view(kind) != "LineTooLong" && !admit()) return;
  ServerMessage m;
  m.kind = ServerMessage::Kind::error;
  m.server_id = server_id_;
  m.error_kind = kind;
  m.error_text = std::move(text);
  deliver(m);
}

// --- the relay's bound ------------------------------------------------------------------------

bool RpcPeer::held_back(std::string_view text) {
  auto now = Clock::now();
  if (!relay_.saturated(now) || !is_notification_text(text)) return false;
  relay_.hold_back(now);
  schedule_summary();
  return true;
}

bool RpcPeer::admit() {
  if (relay_.admit(Clock::now())) return true;
  schedule_summary();
  return false;
}

void RpcPeer::schedule_summary() {
  if (summary_pending_) return;
  summary_pending_ = true;
  asio::co_spawn(ex_, send_summaries(shared_from_this()), [](std::exception_ptr) {});
}

// One log message a second while messages are held back, saying how many.
Task<> RpcPeer::send_summaries(std::shared_ptr<RpcPeer> self) {
  while (auto due = self->relay_.summary_due()) {
    asio::steady_timer timer(self->ex_, *due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::uint64_t held = self->relay_.take_summary(Clock::now());
    if (held == 0 || !self->handlers_.on_log) continue;
    Json params = {{"level", "warning"},
                   {"logger", "corvane-mcp"},
                   {"data", fmt::format("{} messages from MCP server '{}' were not relayed in "
                                        "the last second (more than {:g} a second)",
                                        with_commas(static_cast<std::int64_t>(held)),
                                        self->server_id_, self->options_.relay_rate)}};
    try {
      self->handlers_.on_log(params, self->server_id_);
    } catch (const std::exception& e) {
      self->logger_->error("MCP server '{}': log handler failed: {}", self->server_id_, e.what());
    }
  }
  self->summary_pending_ = false;
}

void RpcPeer::deliver(const ServerMessage& m) {
  if (!handlers_.on_message) return;
  try {
    handlers_.on_message(m);
  } catch (const std::exception& e) {
    logger_->error("MCP server '{}': message handler failed: {}", server_id_, e.what());
  }
}

}  // namespace corvane::mcp
