#include "devservice/dev_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <stdexcept>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "devservice/console_access.hpp"
#include "devservice/console_assets.hpp"
#include "wire/messages.hpp"

namespace corvane::service {

namespace {

constexpr std::string_view CONSOLE_WS_PATH = "/console/ws";
// Sync messages carry whole files; the console sees their content in the mirror instead.
constexpr std::size_t MAX_SHOWN_SYNC_CONTENT = 4096;
// Larger messages reach the console as a note of their size.
constexpr std::size_t MAX_SHOWN_MESSAGE = std::size_t{8} * 1024 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("corvane-dev-service");
  return log;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first value of header `name` (lower case), viewed in the request; nullopt when absent.
std::optional<std::string_view> header_of(const ServiceRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (to_lower(n) == name) return std::string_view(v);
  return std::nullopt;
}

bool is_sync_with_content(const Json& message) {
  const Json type = message.value("type", Json());
  return type == wire::EFA::WORKSPACE_FILE_CREATE_SYNC ||
         type == wire::EFA::WORKSPACE_FILE_MODIFY_SYNC;
}

// What the console is shown of a message from the edge of `size` bytes.
Json console_copy(const Json& message, std::size_t size) {
  if (size > MAX_SHOWN_MESSAGE) {
    return Json{{"type", message.value("type", Json())},
                {"payload", {{"omitted", fmt::format("{} bytes: too large to show", size)}}}};
  }
  if (is_sync_with_content(message) && message.contains("payload") &&
      message["payload"].is_object()) {
    const Json& content = message["payload"].value("content", Json());
    if (content.is_string() &&
        content.get_ref<const std::string&>().size() > MAX_SHOWN_SYNC_CONTENT) {
      Json copy = message;
      copy["payload"]["content"] = fmt::format("[{} bytes: open the file in the mirror]",
                                               content.get_ref<const std::string&>().size());
      return copy;
    }
  }
  return message;
}

std::string content_security_policy(std::string_view host, std::string_view sidecar_url) {
  // The page loads only its own files and talks only to this service and the sidecar.
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self' ws://{} {}; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      host, sidecar_url);
}

}  // namespace

bool is_valid_sidecar_url(std::string_view url) {
  std::string_view rest;
  if (starts_with(url, "ws://"))
    rest = url.substr(5);
  else if (starts_with(url, "wss://"))
    rest = url.substr(6);
  else
    return false;
  if (rest.empty()) return false;
  // Goes into a header and the page: plain address characters only.
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

DevService::DevService(Executor loop, DevServiceOptions options)
    : loop_(std::move(loop)), options_(std::move(options)) {
  if (options_.api_key.empty()) options_.api_key = random_dev_key();
  if (!is_valid_sidecar_url(options_.sidecar_url))
    throw std::invalid_argument("not a ws:// address: " + options_.sidecar_url);
}

DevService::~DevService() = default;

void DevService::open() {
  if (!is_loopback_address(options_.host))
    throw std::invalid_argument("the development service serves loopback only, not " +
                                options_.host);
  const int attempts = options_.port == 0 ? 1 : std::max(1, options_.port_attempts);
  for (int i = 0; i < attempts; ++i) {
    ListenerOptions lo;
    lo.host = options_.host;
    lo.port = static_cast<std::uint16_t>(options_.port == 0 ? 0 : options_.port + i);
    auto listener = std::make_unique<ServiceListener>(loop_, *this, lo);
    try {
      listener->open();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::address_in_use || i + 1 == attempts || lo.port == 65535)
        throw;
      logger()->info("Port {} is in use, trying {}", lo.port, lo.port + 1);
      continue;
    }
    listener_ = std::move(listener);
    port_ = listener_->port();
    return;
  }
}

void DevService::start() {
  if (!listener_) throw std::logic_error("open the development service first");
  listener_->start();
}

Task<> DevService::shutdown() {
  if (listener_) co_await listener_->shutdown();
  edges_.clear();
  consoles_.clear();
  current_ = 0;
}

std::string DevService::api_url() const {
  return fmt::format("http://{}:{}", options_.host, port_);
}

const EdgeRecord* DevService::record(const std::string& edge_id) const {
  auto it = records_.find(edge_id);
  return it == records_.end() ? nullptr : &it->second;
}

std::optional<std::string> DevService::current_edge_id() const {
  auto it = edges_.find(current_);
  if (it == edges_.end()) return std::nullopt;
  return it->second.edge_id;
}

DevService::EdgeLink* DevService::current_link() {
  auto it = edges_.find(current_);
  return it == edges_.end() ? nullptr : &it->second;
}

// --- HTTP ---

Task<ServiceAnswer> DevService::on_request(const ServiceRequest& request) {
  const std::string path = request.path();
  if (!is_host_allowed(header_of(request, "host"), port_)) {
    logger()->warn("Refused {} {}: the Host header does not name this service", request.method,
                   path);
    co_return detail_answer(403, "This service answers only to its own loopback address");
  }
  const std::string method = to_upper(request.method);
  if (path == VALIDATE_PATH) {
    ServiceAnswer answer = method == "GET" ? validation_answer(request, options_.api_key)
                                           : detail_answer(405, "Method not allowed");
    if (answer.status != 200) logger()->warn("API key validation refused");
    note_rest(request, answer.status);
    co_return answer;
  }
  if (auto edge_id = patched_edge_id(path)) {
    ServiceAnswer answer = method == "PATCH" ? serve_patch(request, *edge_id)
                                             : detail_answer(405, "Method not allowed");
    note_rest(request, answer.status);
    co_return answer;
  }
  if (starts_with(path, "/api/") || starts_with(path, "/noauth/")) {
    // The rest of the service's API is not what the edge needs; say so plainly.
    ServiceAnswer answer = detail_answer(404, "Not served by the development service");
    note_rest(request, answer.status);
    co_return answer;
  }
  if (method != "GET" && method != "HEAD") co_return detail_answer(405, "Method not allowed");
  co_return serve_page(request);
}

ServiceAnswer DevService::serve_page(const ServiceRequest& request) const {
  std::string name = request.path();
  if (name == "/") name = "/index.html";
  const EmbeddedFile* file = find_console_file(std::string_view(name).substr(1));
  if (!file) return detail_answer(404, "Not Found");
  ServiceAnswer answer{200, std::string(file->data), std::string(file->content_type)};
  answer.headers.emplace_back(
      "Content-Security-Policy",
      content_security_policy(request.header("host"), options_.sidecar_url));
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  return answer;
}

ServiceAnswer DevService::serve_patch(const ServiceRequest& request, const std::string& edge_id) {
  if (request.header(API_KEY_HEADER) != options_.api_key)
    return detail_answer(401, "Invalid API key");
  auto it = records_.find(edge_id);
  if (it == records_.end()) return detail_answer(404, "No such edge");
  Json changed;
  ServiceAnswer answer = it->second.apply_patch(request.body, &changed);
  if (answer.status == 200) {
    logger()->info("Edge {} configuration updated: {}", edge_id, py_repr(changed));
    if (!changed.empty()) broadcast(config_event(edge_id));
  } else {
    logger()->warn("Refused a configuration update of edge {}: {}", edge_id, answer.body);
  }
  return answer;
}

void DevService::note_rest(const ServiceRequest& request, int status) {
  broadcast(Json{{"kind", "rest"},
                 {"method", request.method},
                 {"path", request.path()},
                 {"status", status},
                 {"at", now_ms()}});
}

// --- WebSocket ---

UpgradeVerdict DevService::on_upgrade(const ServiceRequest& request) {
  const std::string path = request.path();
  auto host = header_of(request, "host");
  if (!is_host_allowed(host, port_)) {
    logger()->warn("Refused a WebSocket for {}: the Host header does not name this service", path);
    return UpgradeVerdict{403, {}, R"({"detail":"Unknown host"})"};
  }
  if (path == EDGE_WS_PATH) {
    UpgradeVerdict verdict = edge_upgrade_verdict(request, options_.api_key);
    if (verdict.status != 101) logger()->warn("Edge handshake refused: wrong or missing key");
    return verdict;
  }
  if (path == CONSOLE_WS_PATH) {
    if (!is_console_origin_allowed(header_of(request, "origin"), host, port_)) {
      logger()->warn("Refused a console connection from origin {}",
                     request.has_header("origin") ? request.header("origin") : "(none)");
      return UpgradeVerdict{403, {}, R"({"detail":"Origin not allowed"})"};
    }
    return UpgradeVerdict{101, {}, {}};
  }
  return UpgradeVerdict{404, {}, R"({"detail":"Not Found"})"};
}

void DevService::on_open(std::shared_ptr<ServicePeer> peer) {
  const std::string path = peer->upgrade().path();
  if (path == CONSOLE_WS_PATH) {
    consoles_[peer->id()] = peer;
    logger()->info("Console connected ({} open)", consoles_.size());
    Json hello{{"kind", "hello"},         {"apiKey", options_.api_key},
               {"serviceUrl", api_url()}, {"sidecarUrl", options_.sidecar_url},
               {"edge", edge_state()},    {"mirror", mirror_.summary()}};
    if (auto id = current_edge_id()) hello["config"] = records_.at(*id).config();
    send_console(*peer, hello);
    return;
  }
  EdgeLink link;
  link.peer = peer;
  link.fingerprint = peer->upgrade().query_value("fingerprint");
  link.edge_id = edge_id_for(link.fingerprint);
  link.since_ms = now_ms();
  auto [it, fresh] = records_.try_emplace(link.edge_id, link.edge_id);
  EdgeRecord& record = it->second;
  record.merge(Json{{"status", "ONLINE"}});
  edges_[peer->id()] = link;
  current_ = peer->id();
  logger()->info("Edge connected: {}{}", link.edge_id, fresh ? " (new)" : "");
  // As the service does: the edge learns its ids, then the configuration the service holds.
  send_to_edge(connected_edge_msg(link.edge_id, options_.user_id));
  send_to_edge(config_update_msg(link.edge_id, record.config()));
  broadcast(Json{{"kind", "edge"}, {"edge", edge_state()}});
  broadcast(config_event(link.edge_id));
}

Task<> DevService::on_message(std::shared_ptr<ServicePeer> peer, std::string data, bool) {
  if (auto it = edges_.find(peer->id()); it != edges_.end()) {
    on_edge_message(it->second, data);
  } else if (consoles_.count(peer->id())) {
    on_console_message(*peer, data);
  }
  co_return;
}

void DevService::on_closed(std::shared_ptr<ServicePeer> peer) {
  if (consoles_.erase(peer->id())) {
    logger()->info("Console disconnected ({} open)", consoles_.size());
    return;
  }
  auto it = edges_.find(peer->id());
  if (it == edges_.end()) return;
  const std::string edge_id = it->second.edge_id;
  edges_.erase(it);
  logger()->info("Edge disconnected: {}", edge_id);
  if (current_ == peer->id()) {
    // The latest edge still connected takes over, if any.
    current_ = edges_.empty() ? 0 : edges_.rbegin()->first;
  }
  bool still_connected = false;
  for (const auto& [id, link] : edges_) still_connected |= link.edge_id == edge_id;
  if (!still_connected) {
    if (auto rec = records_.find(edge_id); rec != records_.end())
      rec->second.merge(Json{{"status", "OFFLINE"}});
  }
  broadcast(Json{{"kind", "edge"}, {"edge", edge_state()}});
  broadcast(config_event(edge_id));
}

bool DevService::send_to_edge(const Json& message) {
  EdgeLink* link = current_link();
  if (!link || !link->peer->open()) return false;
  link->peer->send_text(dump_utf8(message));
  logger()->debug("Sent to edge {}: {}", link->edge_id, as_text(message.value("type", Json())));
  broadcast(Json{{"kind", "message"},
                 {"direction", "out"},
                 {"edgeId", link->edge_id},
                 {"message", console_copy(message, 0)},
                 {"at", now_ms()}});
  return true;
}

void DevService::on_edge_message(EdgeLink& link, const std::string& data) {
  Json message = parse_json(data, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    logger()->warn("Edge {} sent a message that is not a JSON object of bounded depth ({} bytes)",
                   link.edge_id, data.size());
    broadcast(Json{{"kind", "message"},
                   {"direction", "in"},
                   {"edgeId", link.edge_id},
                   {"invalid", utf8_prefix(utf8_replace_invalid(data), 2000)},
                   {"at", now_ms()}});
    return;
  }
  logger()->debug("Received from edge {}: {}", link.edge_id,
                  as_text(message.value("type", Json())));
  broadcast(Json{{"kind", "message"},
                 {"direction", "in"},
                 {"edgeId", link.edge_id},
                 {"message", console_copy(message, data.size())},
                 {"at", now_ms()}});
  const Json& config = records_.at(link.edge_id).config();
  try {
    if (auto change =
            mirror_.apply(message, get_or(config, "workspacepaths", Json::array()), now_ms())) {
      (*change)["kind"] = "mirror";
      broadcast(*change);
    }
  } catch (const std::invalid_argument& e) {
    logger()->warn("Edge {}: {}", link.edge_id, e.what());
  }
}

// --- the console ---

void DevService::on_console_message(ServicePeer& console, const std::string& data) {
  Json request = parse_json(data, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    send_console(console, Json{{"kind", "error"},
                               {"message", fmt::format("A request is a JSON object, nested at "
                                                       "most {} deep",
                                                       MAX_JSON_DEPTH)}});
    return;
  }
  const Json ref = get_or(request, "ref", nullptr);
  auto fail = [&](const std::string& text) {
    send_console(console, Json{{"kind", "error"}, {"ref", ref}, {"message", text}});
  };
  const Json op = get_or(request, "op", nullptr);
  try {
    if (op == "send") {
      const Json message = get_or(request, "message", nullptr);
      if (!message.is_object() || !get_or(message, "type", nullptr).is_string())
        return fail("A message is a JSON object with a text \"type\"");
      EdgeLink* link = current_link();
      if (!link) return fail("No edge is connected");
      if (link->peer->queued_bytes() > MAX_EDGE_QUEUE)
        return fail("The edge is not reading its messages; nothing was sent");
      send_to_edge(message);
      send_console(console, Json{{"kind", "ok"}, {"ref", ref}});
    } else if (op == "update_config") {
      const Json changes = get_or(request, "changes", nullptr);
      if (!changes.is_object() || changes.empty())
        return fail("\"changes\" is a JSON object with the fields to change");
      EdgeLink* link = current_link();
      if (!link) return fail("No edge is connected");
      EdgeRecord& record = records_.at(link->edge_id);
      const Json before = get_or(record.config(), "workspacepaths", Json::array());
      record.merge(changes);
      // A folder that left the list leaves the mirror too: the service no longer keeps it.
      const Json after = get_or(record.config(), "workspacepaths", Json::array());
      for (const auto& w : before) {
        if (!w.is_string() || std::find(after.begin(), after.end(), w) != after.end()) continue;
        std::string root = workspace_of(w.get<std::string>(), Json::array({w}));
        if (mirror_.forget_workspace(root) > 0)
          broadcast(Json{{"kind", "mirror"}, {"op", "snapshot"}, {"entries", mirror_.summary()}});
      }
      send_to_edge(config_update_msg(link->edge_id, changes));
      broadcast(config_event(link->edge_id));
      send_console(console, Json{{"kind", "ok"}, {"ref", ref}});
    } else if (op == "mirror_file") {
      const Json path = get_or(request, "path", nullptr);
      if (!path.is_string()) return fail("\"path\" is a text");
      const MirrorEntry* entry = mirror_.find(path.get<std::string>());
      if (!entry) return fail("Not in the mirror: " + path.get<std::string>());
      Json reply = FileMirror::entry_json(*entry);
      reply["kind"] = "mirror_file";
      reply["ref"] = ref;
      reply["content"] = entry->content;
      send_console(console, reply);
    } else {
      fail("Unknown op: " + as_text(op));
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

Json DevService::edge_state() const {
  auto it = edges_.find(current_);
  if (it == edges_.end()) return Json{{"connected", false}, {"connections", edges_.size()}};
  const EdgeLink& link = it->second;
  return Json{{"connected", true},          {"edgeId", link.edge_id},
              {"userId", options_.user_id}, {"fingerprint", link.fingerprint},
              {"since", link.since_ms},     {"connections", edges_.size()}};
}

Json DevService::config_event(const std::string& edge_id) const {
  auto it = records_.find(edge_id);
  return Json{{"kind", "config"},
              {"edgeId", edge_id},
              {"config", it == records_.end() ? Json::object() : it->second.config()}};
}

void DevService::send_console(ServicePeer& console, const Json& event) {
  if (!console.open()) return;
  if (console.queued_bytes() > MAX_CONSOLE_QUEUE) {
    logger()->warn("A console is not reading its messages; disconnecting it");
    console.abort();
    return;
  }
  console.send_text(dump_utf8(event));
}

void DevService::broadcast(const Json& event) {
  if (consoles_.empty()) return;
  // Encoded once; a console that stopped reading is let go rather than held in memory.
  std::string text = dump_utf8(event);
  for (auto it = consoles_.begin(); it != consoles_.end();) {
    auto& console = *it->second;
    ++it;
    if (!console.open()) continue;
    if (console.queued_bytes() > MAX_CONSOLE_QUEUE) {
      logger()->warn("A console is not reading its messages; disconnecting it");
      console.abort();
      continue;
    }
    console.send_text(text);
  }
}

}  // namespace corvane::service
