#include "mcp/client/http_transport.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/tls.hpp"
#include "mcp/client/http_headers.hpp"
#include "mcp/client/sse_parser.hpp"

namespace corvane::mcp {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// One message, as on stdio: a larger one is refused rather than held.
constexpr std::size_t kMaxMessage = std::size_t{10} * 1024 * 1024;
// What is read of a refusal's body to quote it.
constexpr std::size_t kMaxRefusalBody = std::size_t{64} * 1024;
constexpr std::size_t kMaxIdleConnections = 4;
// Notifications and answers to the server's requests wait their turn on one connection; beyond
// this many waiting, more are dropped (a server flooding us with requests gets no answers).
constexpr std::size_t kMaxOutbox = 1000;
// A broken answer stream is resumed this many times before its request fails.
constexpr int kMaxResumptions = 5;
constexpr auto kDefaultRetry = 1000ms;
constexpr auto kMinRetry = 250ms;
constexpr auto kMaxRetry = 30'000ms;
// Deleting the session at the end is a courtesy; it may not hold up the shutdown.
constexpr auto kDeleteLimit = 2s;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error(fmt::format("Invalid MCP server address '{}'", url));
  Target t;
  t.tls = to_lower(std::string(parsed->scheme())) == "https";
  t.host = parsed->host_address();
  t.port = parsed->has_port() ? std::string(parsed->port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host());
  if (parsed->has_port()) t.host_header += ":" + t.port;
  t.path = std::string(parsed->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

// The pause a server asked for before reconnecting, within bounds: a server asking for none
// would otherwise have us reconnect in a tight loop, one asking for days hold a request so long.
std::chrono::milliseconds pause_asked(std::optional<std::chrono::milliseconds> retry) {
  return std::clamp(retry.value_or(kDefaultRetry), kMinRetry, kMaxRetry);
}

bool visible_ascii(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e;
  });
}

std::string media_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  return to_lower(trim(content_type.substr(0, semi)));
}

bool is_session_refusal(int status, const std::string& body) {
  // Servers built from the SDK's examples answer a session they no longer know with 400 and
  // "No valid session ID" instead of the 404 the protocol asks for.
  if (status == 404) return true;
  return status == 400 && to_lower(body).find("session") != std::string::npos;
}

// One connection to the server, plain or TLS. Used by one exchange at a time.
struct Connection {
  explicit Connection(const Executor& ex) : resolver(ex), plain(ex) {}

  tcp::resolver resolver;
  beast::tcp_stream plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  bool reused = false;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : plain; }

  template <typename F>
  auto with_stream(F&& f) {
    return secure ? f(*secure) : f(plain);
  }

  void close() {
    resolver.cancel();
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
};

// The head of a response; its body is read through `parser`.
struct Response {
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  int status = 0;
  std::string type;  // media type, lower case
  bool keep_alive = false;
  bool body_read = false;

  std::string header(http::field f) const {
    auto& h = parser->get();
    auto it = h.find(f);
    return it == h.end() ? std::string() : std::string(it->value());
  }
};

}  // namespace

struct HttpLink::Impl {
  Impl(Executor e, const ServerLaunch& launch, const ClientOptions& options)
      : ex(std::move(e)),
        id(launch.id),
        url(display_url(launch.url)),
        target(parse_target(launch.url)),
        config_headers(launch.headers),
        user_agent(options.client_name + "/" + options.client_version),
        tls_options(options.tls),
        timeout(options.request_timeout) {}

  Executor ex;
  std::string id;
  std::string url;  // as error texts show it
  Target target;    // from the full address
  HeaderList config_headers;
  std::string user_agent;
  TlsOptions tls_options;
  std::chrono::milliseconds timeout;
  std::shared_ptr<ssl::context> tls_context;

  Era era = Era::unknown;
  std::string version;     // the MCP-Protocol-Version header after the handshake
  std::string session_id;  // the server's session (legacy servers that keep one)
  bool session_lost = false;
  bool dead = false;

  std::deque<std::unique_ptr<Connection>> idle;
  std::set<Connection*> active;  // closed when the run ends
  // Requests in flight: the connection that carries each one's answer.
  std::unordered_map<std::int64_t, Connection*> carriers;

  // Messages that expect no answer, sent one at a time (see kMaxOutbox).
  std::deque<std::pair<Json, HeaderList>> outbox;
  bool sending = false;
  std::uint64_t dropped = 0;

  std::string where() const { return fmt::format("MCP server '{}' at {}", id, url); }

  // --- connections ----------------------------------------------------------------------------

  // An open connection: an idle one, or a new one. Throws Error naming what failed.
  // `closing`: for the last exchange of a run that already ended, bounded by kDeleteLimit.
  Task<std::unique_ptr<Connection>> acquire(bool fresh, bool closing = false) {
    if (dead && !closing) throw Error(fmt::format("{} was closed", where()));
    if (!fresh && !idle.empty()) {
      auto c = std::move(idle.front());
      idle.pop_front();
      c->reused = true;
      active.insert(c.get());
      co_return c;
    }
    auto c = std::make_unique<Connection>(ex);
    if (closing) c->plain.expires_after(kDeleteLimit);
    active.insert(c.get());
    struct Untrack {
      Impl* impl;
      Connection* c;
      bool keep = false;
      ~Untrack() {
        if (!keep) impl->active.erase(c);
      }
    } untrack{this, c.get()};
    auto [rec, endpoints] = co_await c->resolver.async_resolve(target.host, target.port, use_tuple);
    if (rec)
      throw Error(fmt::format("Cannot reach {}: cannot resolve host {}: {}", where(), target.host,
                              rec.message()));
    if (dead && !closing) throw Error(fmt::format("{} was closed", where()));
    auto [cec, ep] = co_await c->plain.async_connect(endpoints, use_tuple);
    if (cec)
      throw Error(fmt::format("Cannot reach {}: cannot connect to {}:{}: {}", where(), target.host,
                              target.port, cec.message()));
    error_code ignored;
    c->plain.socket().set_option(tcp::no_delay(true), ignored);
    if (target.tls) {
      if (!tls_context) tls_context = make_client_tls_context(tls_options);
      c->secure.emplace(std::move(c->plain), *tls_context);
      prepare_tls_connection(c->secure->native_handle(), target.host);
      auto [hec] = co_await c->secure->async_handshake(ssl::stream_base::client, use_tuple);
      if (hec)
        throw Error(
            fmt::format("Cannot reach {}: TLS handshake failed: {}", where(), hec.message()));
    }
    untrack.keep = true;
    co_return c;
  }

  void release(std::unique_ptr<Connection> c, bool reusable) {
    active.erase(c.get());
    if (!reusable || dead || idle.size() >= kMaxIdleConnections) {
      c->close();
      return;
    }
    c->buffer.clear();
    idle.push_back(std::move(c));
  }

  // --- one exchange -----------------------------------------------------------------------------

  http::request<http::string_body> make_request(http::verb verb, const Json* message,
                                                const HeaderList& extra,
                                                const std::string& last_event_id) const {
    http::request<http::string_body> req{verb, target.path, 11};
    req.set(http::field::host, target.host_header);
    req.set(http::field::user_agent, user_agent);
    for (const auto& [k, v] : config_headers) req.set(k, v);
    std::string version_header = version;
    if (message) {
      req.set(http::field::content_type, "application/json");
      req.set(http::field::accept, "application/json, text/event-stream");
      // The probe names its version in the body before any is agreed.
      Json meta = get_or(get_or(*message, "params", Json::object()), "_meta", Json::object());
      Json v = get_or(meta, "io.modelcontextprotocol/protocolVersion", nullptr);
      if (v.is_string()) version_header = v.get<std::string>();
      for (const auto& [k, val] : standard_headers(*message)) req.set(k, val);
      for (const auto& [k, val] : extra) req.set(k, val);
      req.body() = dump_utf8(*message);
    } else if (verb == http::verb::get) {
      req.set(http::field::accept, "text/event-stream");
    }
    if (!version_header.empty()) req.set("MCP-Protocol-Version", version_header);
    if (!session_id.empty()) req.set("Mcp-Session-Id", session_id);
    if (!last_event_id.empty()) req.set("Last-Event-ID", last_event_id);
    req.keep_alive(true);
    req.prepare_payload();
    return req;
  }

  // Writes the request and reads the response's head. Error codes, not exceptions: a failure
  // on a reused connection is retried by the caller.
  Task<error_code> send(Connection& c, http::request<http::string_body>& req, Response& r) {
    auto [wec, wn] =
        co_await c.with_stream([&](auto& s) { return http::async_write(s, req, use_tuple); });
    if (wec) co_return wec;
    r.parser = std::make_unique<http::response_parser<http::buffer_body>>();
    r.parser->body_limit(boost::none);
    r.parser->header_limit(64 * 1024);
    auto [hec, hn] = co_await c.with_stream(
        [&](auto& s) { return http::async_read_header(s, c.buffer, *r.parser, use_tuple); });
    if (hec) co_return hec;
    auto& head = r.parser->get();
    r.status = static_cast<int>(head.result_int());
    r.type = media_type(r.header(http::field::content_type));
    r.keep_alive = head.keep_alive();
    co_return error_code{};
  }

  // Reads the body piece by piece into `on_bytes` (which returns false to stop reading). The
  // error that ended it, or none when the body is complete.
  template <typename OnBytes>
  Task<error_code> read_body(Connection& c, Response& r, OnBytes on_bytes) {
    std::vector<char> buf(std::size_t{16} * 1024);
    while (!r.parser->is_done()) {
      auto& body = r.parser->get().body();
      body.data = buf.data();
      body.size = buf.size();
      // Whatever has arrived: an event stream must not wait for a full buffer.
      auto [ec, n] = co_await c.with_stream(
          [&](auto& s) { return http::async_read_some(s, c.buffer, *r.parser, use_tuple); });
      std::size_t got = buf.size() - r.parser->get().body().size;
      if (got > 0 && !on_bytes(std::string_view(buf.data(), got))) co_return error_code{};
      if (ec == http::error::need_buffer) continue;
      if (ec) co_return ec;
    }
    r.body_read = true;
    co_return error_code{};
  }

  // The body as text, at most `limit` bytes (the rest is not read).
  Task<std::pair<std::string, error_code>> read_text(Connection& c, Response& r, std::size_t limit,
                                                     bool* too_long = nullptr) {
    std::string text;
    auto ec = co_await read_body(c, r, [&](std::string_view bytes) {
      if (text.size() + bytes.size() > limit) {
        if (too_long) *too_long = true;
        return false;
      }
      text.append(bytes);
      return true;
    });
    co_return std::make_pair(std::move(text), ec);
  }

  void remember_session(const Response& r) {
    if (!session_id.empty()) return;
    auto& head = r.parser->get();
    auto it = head.find("Mcp-Session-Id");
    if (it != head.end() && visible_ascii(it->value())) session_id = std::string(it->value());
  }

  void carry(std::optional<std::int64_t> rid, Connection* c) {
    if (rid) carriers[*rid] = c;
  }

  void uncarry(std::optional<std::int64_t> rid, Connection* c) {
    if (!rid) return;
    auto it = carriers.find(*rid);
    if (it != carriers.end() && it->second == c) carriers.erase(it);
  }

  void discard(std::unique_ptr<Connection> c) {
    active.erase(c.get());
    c->close();
  }

  static void fail(HttpLink& link, std::optional<std::int64_t> rid, std::exception_ptr e) {
    if (rid) link.fail_request(*rid, std::move(e));
  }

  // Waits, unless the run ends first; false then.
  Task<bool> pause(std::chrono::milliseconds d) {
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    sleepers.insert(timer.get());
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sleepers.erase(timer.get());
    co_return !dead;
  }

  std::set<asio::steady_timer*> sleepers;

  // --- what the server sends --------------------------------------------------------------------

  void deliver_json(HttpLink& link, std::string_view text) {
    if (link.held_back(text)) return;
    Json message = parse_server_text(text);
    if (message.is_discarded()) {
      link.report_error("ParseError", fmt::format("{} sent a message that is not JSON: {}", where(),
                                                  quoted_line(text)));
      return;
    }
    if (message.is_array() && !message.empty()) {
      for (auto& m : message) link.receive(std::move(m), text);
      return;
    }
    link.receive(std::move(message), text);
  }

  void deliver_event(HttpLink& link, const SseEvent& e) {
    // Events without data prime a stream for resumption; other types are not MCP messages.
    if (e.data.empty() || e.type != "message") return;
    deliver_json(link, e.data);
  }

  // Reads an event stream to its end, handing each message on. False when it broke the bound.
  Task<std::pair<error_code, bool>> read_events(HttpLink& link, Connection& c, Response& r,
                                                SseParser& parser) {
    std::vector<SseEvent> events;
    auto ec = co_await read_body(c, r, [&](std::string_view bytes) {
      parser.feed(bytes, events);
      for (const auto& e : events) {
        if (dead) break;
        deliver_event(link, e);
      }
      events.clear();
      return !parser.broken() && !dead;
    });
    co_return std::make_pair(ec, !parser.broken());
  }

  // --- messages to the server -------------------------------------------------------------------

  Task<> post(std::shared_ptr<HttpLink> link, Json message, std::optional<std::int64_t> rid,
              HeaderList extra) {
    auto req = make_request(http::verb::post, &message, extra, "");
    std::string method = as_text(get_or(message, "method", "a response"));
    bool reissued = false;
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> c;
      std::string failure;
      try {
        c = co_await acquire(attempt > 0);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!c) {
        if (rid)
          fail(*link, rid, std::make_exception_ptr(Error(failure)));
        else if (!dead)
          link->logger_->warn("{} (sending '{}')", failure, method);
        co_return;
      }
      if (rid && !link->awaiting(*rid)) {
        release(std::move(c), true);
        co_return;
      }
      // A request's answer has the request's own time-out; a notification gets one here.
      if (rid)
        c->lowest().expires_never();
      else
        c->lowest().expires_after(timeout);
      carry(rid, c.get());
      Response r;
      auto ec = co_await send(*c, req, r);
      if (ec) {
        uncarry(rid, c.get());
        // A kept-alive connection the server closed meanwhile: once more on a new one. (Not
        // when the server answered something: it got the request.)
        bool closed_before_answering =
            (ec == http::error::end_of_stream || ec == asio::error::eof ||
             ec == asio::error::connection_reset || ec == asio::error::broken_pipe) &&
            !(r.parser && r.parser->got_some());
        bool retry = c->reused && attempt == 0 && closed_before_answering && !dead &&
                     (!rid || link->awaiting(*rid));
        discard(std::move(c));
        if (retry) continue;
        if (rid && link->awaiting(*rid))
          fail(*link, rid,
               std::make_exception_ptr(
                   Error(fmt::format("Lost the connection to {} ({})", where(), ec.message()))));
        co_return;
      }
      if (method == "initialize") remember_session(r);
      bool again = co_await answer(link, std::move(c), r, rid, method, reissued);
      if (!again) co_return;
      // A modern server's answer stream broke: the request is lost with it and goes out again
      // as a new request (once).
      auto fresh = link->renumber(*rid);
      if (!fresh) co_return;
      rid = fresh;
      message["id"] = *fresh;
      req = make_request(http::verb::post, &message, extra, "");
      reissued = true;
      attempt = -1;
    }
  }

  // The response to a POST. True when the request is to be sent again.
  Task<bool> answer(std::shared_ptr<HttpLink> link, std::unique_ptr<Connection> c, Response& r,
                    std::optional<std::int64_t> rid, const std::string& method, bool reissued) {
    auto finish = [&](bool complete) {
      uncarry(rid, c.get());
      c->lowest().expires_never();
      if (complete)
        release(std::move(c), r.keep_alive);
      else
        discard(std::move(c));
    };
    if (r.status == 202 || r.status == 204) {
      auto [text, ec] = co_await read_text(*c, r, kMaxRefusalBody);
      finish(!ec && r.body_read);
      // A legacy server may answer a request on its own stream instead; the time-out bounds it.
      co_return false;
    }
    if (r.status >= 200 && r.status < 300 && r.type == "text/event-stream") {
      SseParser parser(kMaxMessage);
      auto [ec, within_bound] = co_await read_events(*link, *c, r, parser);
      finish(!ec && within_bound && r.body_read);
      if (!within_bound) {
        if (rid)
          fail(*link, rid,
               std::make_exception_ptr(Error(
                   fmt::format("{} sent a message larger than {} bytes", where(), kMaxMessage))));
        co_return false;
      }
      if (!rid || !link->awaiting(*rid) || dead) co_return false;
      if (era != Era::modern && !parser.last_event_id().empty()) {
        co_await resume(link, *rid, method, parser.last_event_id(), parser.retry());
        co_return false;
      }
      if (era == Era::modern && !reissued) co_return true;
      fail(*link, rid,
           std::make_exception_ptr(Error(
               fmt::format("The answer stream of {} ended before the answer to '{}'{}", where(),
                           method, ec ? " (" + ec.message() + ")" : std::string()))));
      co_return false;
    }
    if (r.status >= 200 && r.status < 300) {
      bool too_long = false;
      auto [text, ec] = co_await read_text(*c, r, kMaxMessage, &too_long);
      finish(!ec && !too_long && r.body_read);
      if (too_long || ec) {
        if (rid && link->awaiting(*rid))
          fail(*link, rid,
               std::make_exception_ptr(Error(
                   too_long
                       ? fmt::format("{} sent a message larger than {} bytes", where(), kMaxMessage)
                       : fmt::format("Lost the connection to {} ({})", where(), ec.message()))));
        co_return false;
      }
      if (!trim(text).empty()) deliver_json(*link, text);
      if (rid && link->awaiting(*rid))
        fail(*link, rid,
             std::make_exception_ptr(
                 Error(fmt::format("{} answered '{}' without a response to it", where(), method))));
      co_return false;
    }
    // A refusal.
    auto [text, ec] = co_await read_text(*c, r, kMaxRefusalBody);
    finish(!ec && r.body_read);
    if (!session_id.empty() && is_session_refusal(r.status, text)) {
      session_lost = true;
      if (rid)
        fail(*link, rid,
             std::make_exception_ptr(SessionLost(
                 fmt::format("{} no longer knows its session (HTTP {})", where(), r.status))));
      co_return false;
    }
    Json body = parse_json(text, false);
    Json error = body.is_object() ? get_or(body, "error", nullptr) : Json(nullptr);
    if (!error.is_object()) error = nullptr;
    std::string desc;
    if (r.status == 401 || r.status == 403) {
      std::string challenge = r.header(http::field::www_authenticate);
      desc = fmt::format(
          "{} refused the credentials of '{}' (HTTP {}{}); give its entry the "
          "\"headers\" the server expects, such as \"Authorization\"",
          where(), method, r.status, challenge.empty() ? "" : ", " + quoted_line(challenge));
    } else if (error.is_object()) {
      desc = refusal_text(id, method, error) + fmt::format(" (HTTP {})", r.status);
    } else {
      std::string location = r.header(http::field::location);
      desc = fmt::format("{} answered '{}' with HTTP {} {}{}{}", where(), method, r.status,
                         std::string(r.parser->get().reason()),
                         location.empty() ? "" : " to " + quoted_line(location),
                         trim(text).empty() ? "" : ": " + quoted_line(trim(text)));
      if (method == "initialize" && (r.status == 404 || r.status == 405))
        desc += " (a server of the older HTTP+SSE transport? Only Streamable HTTP is spoken)";
    }
    if (rid)
      fail(*link, rid, std::make_exception_ptr(RpcError(desc, error, r.status)));
    else if (!dead)
      link->logger_->warn("{}", desc);
    co_return false;
  }

  // Picks up an answer stream that broke after it had named its events: a GET that names the
  // last event seen, after the pause the server asked for.
  Task<> resume(std::shared_ptr<HttpLink> link, std::int64_t rid, std::string method,
                std::string last_id, std::optional<std::chrono::milliseconds> retry) {
    auto wait = pause_asked(retry);
    std::string last_failure;
    for (int n = 0; n < kMaxResumptions; ++n) {
      if (!co_await pause(wait) || !link->awaiting(rid)) co_return;
      if (!retry) wait = std::min(wait * 2, kMaxRetry);
      std::unique_ptr<Connection> c;
      try {
        c = co_await acquire(true);
      } catch (const std::exception& e) {
        last_failure = e.what();
      }
      if (!c) continue;
      c->lowest().expires_never();
      carry(rid, c.get());
      auto req = make_request(http::verb::get, nullptr, {}, last_id);
      Response r;
      auto ec = co_await send(*c, req, r);
      if (ec) {
        uncarry(rid, c.get());
        discard(std::move(c));
        last_failure = ec.message();
        continue;
      }
      if (r.status == 200 && r.type == "text/event-stream") {
        SseParser parser(kMaxMessage);
        auto [rec, within_bound] = co_await read_events(*link, *c, r, parser);
        uncarry(rid, c.get());
        discard(std::move(c));
        if (!within_bound) {
          fail(*link, rid,
               std::make_exception_ptr(Error(
                   fmt::format("{} sent a message larger than {} bytes", where(), kMaxMessage))));
          co_return;
        }
        if (!parser.last_event_id().empty()) last_id = parser.last_event_id();
        if (parser.retry()) {
          retry = parser.retry();
          wait = pause_asked(retry);
        }
        if (!link->awaiting(rid) || dead) co_return;
        last_failure = "the resumed stream ended too";
        continue;
      }
      auto [text, tec] = co_await read_text(*c, r, kMaxRefusalBody);
      uncarry(rid, c.get());
      discard(std::move(c));
      if (!session_id.empty() && is_session_refusal(r.status, text)) {
        session_lost = true;
        fail(*link, rid,
             std::make_exception_ptr(SessionLost(
                 fmt::format("{} no longer knows its session (HTTP {})", where(), r.status))));
        co_return;
      }
      last_failure = fmt::format("HTTP {}", r.status);
      break;
    }
    fail(*link, rid,
         std::make_exception_ptr(Error(fmt::format(
             "The answer stream of {} broke before the answer to '{}' and could not be resumed "
             "({})",
             where(), method, last_failure))));
  }

  // A legacy server's own stream (requests and notifications it starts itself), kept open
  // while the run lasts. A server that offers none answers 405, and is not asked again.
  Task<> listen(std::shared_ptr<HttpLink> link) {
    std::string last_id;
    auto wait = kDefaultRetry;
    while (!dead) {
      std::unique_ptr<Connection> c;
      try {
        c = co_await acquire(true);
      } catch (const std::exception&) {
      }
      bool streamed = false;
      if (c) {
        c->lowest().expires_never();
        auto req = make_request(http::verb::get, nullptr, {}, last_id);
        Response r;
        auto ec = co_await send(*c, req, r);
        if (!ec && r.status == 200 && r.type == "text/event-stream") {
          SseParser parser(kMaxMessage);
          co_await read_events(*link, *c, r, parser);
          if (!parser.last_event_id().empty()) last_id = parser.last_event_id();
          wait = pause_asked(parser.retry());
          streamed = true;
        } else if (!ec) {
          link->logger_->debug("{} offers no stream of its own (HTTP {})", where(), r.status);
          discard(std::move(c));
          co_return;
        }
        discard(std::move(c));
      }
      if (!co_await pause(wait)) co_return;
      if (!streamed) wait = std::min(wait * 2, kMaxRetry);
    }
  }

  // Sends what waits in the outbox, one message after the other, so a flood of the server's
  // requests costs one connection rather than one each.
  Task<> drain(std::shared_ptr<HttpLink> link) {
    while (!outbox.empty() && !dead) {
      auto [message, extra] = std::move(outbox.front());
      outbox.pop_front();
      co_await post(link, std::move(message), std::nullopt, std::move(extra));
    }
    sending = false;
    if (dropped > 0 && !dead)
      link->logger_->warn("{}: {} messages to it were dropped", where(),
                          with_commas(static_cast<std::int64_t>(dropped)));
    dropped = 0;
  }

  // Ends the server's session (a server that keeps none for long may answer 405 or 404).
  Task<> delete_session(std::shared_ptr<HttpLink> link) {
    std::unique_ptr<Connection> c;
    try {
      c = co_await acquire(true, true);
    } catch (const std::exception&) {
      co_return;
    }
    c->lowest().expires_after(kDeleteLimit);
    auto req = make_request(http::verb::delete_, nullptr, {}, "");
    Response r;
    auto ec = co_await send(*c, req, r);
    if (!ec) co_await read_text(*c, r, kMaxRefusalBody);
    discard(std::move(c));
    (void)link;
  }
};

HttpLink::HttpLink(Executor ex, const ServerLaunch& launch, McpHandlers handlers,
                   const ClientOptions& options)
    : RpcPeer(ex, launch.id, std::move(handlers), options),
      impl_(std::make_shared<Impl>(ex, launch, options)) {}

HttpLink::~HttpLink() {
  for (auto* c : impl_->active) c->close();
}

void HttpLink::negotiated(Era era, const std::string& version) {
  impl_->era = era;
  impl_->version = version;
}

void HttpLink::started() {
  if (impl_->era != Era::legacy) return;
  auto self = std::static_pointer_cast<HttpLink>(shared_from_this());
  asio::co_spawn(ex_, impl_->listen(self), asio::detached);
}

void HttpLink::abandon(std::int64_t id, const char* reason) {
  // A legacy server takes the notification as the cancellation; a modern one the closed stream
  // (and before the handshake there is nobody to tell).
  if (impl_->era == Era::legacy) RpcPeer::abandon(id, reason);
  if (auto it = impl_->carriers.find(id); it != impl_->carriers.end()) it->second->close();
}

void HttpLink::on_dead() {
  impl_->dead = true;
  for (auto* c : impl_->active) c->close();
  for (auto& c : impl_->idle) c->close();
  impl_->idle.clear();
  for (auto* t : impl_->sleepers) t->cancel();
  if (!impl_->session_id.empty() && !impl_->session_lost) {
    auto self = std::static_pointer_cast<HttpLink>(shared_from_this());
    asio::co_spawn(ex_, impl_->delete_session(self), asio::detached);
  }
}

void HttpLink::transmit(Json message, std::optional<std::int64_t> request_id,
                        HeaderList extra_headers) {
  if (impl_->dead) return;
  auto self = std::static_pointer_cast<HttpLink>(shared_from_this());
  if (request_id) {
    asio::co_spawn(ex_, impl_->post(self, std::move(message), request_id, std::move(extra_headers)),
                   asio::detached);
    return;
  }
  if (impl_->outbox.size() >= kMaxOutbox) {
    if (impl_->dropped++ == 0)
      logger_->warn("{} sends requests faster than they can be answered; dropping answers",
                    impl_->where());
    return;
  }
  impl_->outbox.emplace_back(std::move(message), std::move(extra_headers));
  if (impl_->sending) return;
  impl_->sending = true;
  asio::co_spawn(ex_, impl_->drain(self), asio::detached);
}

}  // namespace corvane::mcp
