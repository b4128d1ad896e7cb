#include "edge/rest_client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <csignal>
#include <iostream>
#include <thread>
#include <variant>

#include "core/async_event.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "edge/console.hpp"

namespace corvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A service answer larger than this is refused rather than held in memory.
constexpr std::uint64_t MAX_RESPONSE_BODY = 64ull * 1024 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

struct Target {
  bool tls = false;
  std::string host;  // for resolving, SNI and verification
  std::string port;
  std::string host_header;  // as written in the address, with the port when one was given
  std::string path;         // path and query
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error(fmt::format("Invalid URL '{}': {}", url, parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  std::string scheme = to_lower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https")
    throw Error(fmt::format("Invalid URL '{}': unsupported scheme", url));
  t.tls = scheme == "https";
  t.host = u.host_address();
  if (t.host.empty()) throw Error(fmt::format("Invalid URL '{}': no host", url));
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host());
  if (u.has_port()) t.host_header += ":" + t.port;
  t.path = std::string(u.encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

// Time limits of one exchange. `deadline` bounds everything when set.
struct Limits {
  Clock::duration connect;
  Clock::duration read;
  std::optional<Clock::time_point> deadline;

  Clock::time_point until(Clock::duration stage) const {
    auto t = Clock::now() + stage;
    return deadline && *deadline < t ? *deadline : t;
  }
};

// A result or a failure, as one value (a plain variant would be merged into the race's own).
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
Task<Outcome<T>> capture(Task<T> task) {
  try {
    T value = co_await std::move(task);
    co_return Outcome<T>{std::move(value), nullptr};
  } catch (...) {
    co_return Outcome<T>{std::nullopt, std::current_exception()};
  }
}

// `task`'s result, or nullopt when it has not finished by `until`; its failure is rethrown.
template <typename T>
Task<std::optional<T>> finish_by(Task<T> task, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto r = co_await (capture(std::move(task)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  auto& outcome = std::get<0>(r);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

// Plain endpoints: they pass through the race with the time limit as simple values.
Task<std::vector<tcp::endpoint>> resolve(tcp::resolver& resolver, std::string host,
                                         std::string port) {
  auto r = co_await resolver.async_resolve(host, port, use_tuple);
  if (auto ec = std::get<0>(r))
    throw Error(fmt::format("Cannot resolve host {}: {}", host, ec.message()));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : std::get<1>(r)) out.push_back(entry.endpoint());
  co_return out;
}

template <typename Stream>
Task<HttpResponse> send_and_read(Stream& stream, const Target& t,
                                 http::request<http::string_body>& req, const Limits& limits) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(limits.until(limits.read));
  error_code wec = std::get<0>(co_await http::async_write(stream, req, use_tuple));
  if (wec == beast::error::timeout)
    throw RestTimeout(fmt::format("Timed out sending the request to {}:{}", t.host, t.port));
  if (wec)
    throw Error(fmt::format("Cannot send the request to {}:{}: {}", t.host, t.port, wec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MAX_RESPONSE_BODY);
  while (!parser.is_done()) {
    // Each wait for response data has its own limit.
    lowest.expires_at(limits.until(limits.read));
    error_code ec = std::get<0>(co_await http::async_read_some(stream, buffer, parser, use_tuple));
    if (ec == beast::error::timeout)
      throw RestTimeout(fmt::format("Timed out waiting for a response from {}:{}", t.host, t.port));
    if (ec)
      throw Error(
          fmt::format("Cannot read the response from {}:{}: {}", t.host, t.port, ec.message()));
  }
  lowest.expires_never();
  auto& res = parser.get();
  co_return HttpResponse{static_cast<int>(res.result_int()), std::move(res.body())};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Task<HttpResponse> exchange(std::string url, http::verb verb, Headers headers,
                            std::optional<std::string> body, Limits limits, TlsOptions tls) {
  Target t = parse_target(url);
  auto ex = co_await asio::this_coro::executor;

  http::request<http::string_body> req{verb, t.path, 11};
  req.set(http::field::host, t.host_header);
  for (auto& [name, value] : headers) req.set(name, value);
  if (body) req.body() = std::move(*body);
  req.prepare_payload();

  auto connect_until = limits.until(limits.connect);
  tcp::resolver resolver(ex);
  auto endpoints = co_await finish_by(resolve(resolver, t.host, t.port), connect_until);
  if (!endpoints) throw RestTimeout(fmt::format("Timed out connecting to {}:{}", t.host, t.port));

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(connect_until);
  error_code cec = std::get<0>(co_await tcp_stream.async_connect(*endpoints, use_tuple));
  if (cec == beast::error::timeout)
    throw RestTimeout(fmt::format("Timed out connecting to {}:{}", t.host, t.port));
  if (cec)
    throw Error(fmt::format("Cannot connect to host {}:{}: {}", t.host, t.port, cec.message()));

  if (!t.tls) co_return co_await send_and_read(tcp_stream, t, req, limits);

  auto ctx = make_client_tls_context(tls);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *ctx);
  prepare_tls_connection(stream.native_handle(), t.host);
  beast::get_lowest_layer(stream).expires_at(connect_until);
  error_code hec =
      std::get<0>(co_await stream.async_handshake(ssl::stream_base::client, use_tuple));
  if (hec == beast::error::timeout)
    throw RestTimeout(fmt::format("Timed out connecting to {}:{}", t.host, t.port));
  if (hec)
    throw Error(fmt::format("TLS handshake with {}:{} failed: {}", t.host, t.port, hec.message()));
  co_return co_await send_and_read(stream, t, req, limits);
}

std::string content_start(const std::string& content) { return utf8_prefix(content, 50) + "..."; }

}  // namespace

Json HttpResponse::json() const {
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Response body is not JSON: {}", e.what()));
  }
}

RestStatusError::RestStatusError(int status, std::string text)
    : Error(fmt::format("API request failed with status {}: {}", status, text)),
      status_(status),
      text_(std::move(text)) {}

static Task<HttpResponse> async_request_co(RestEndpoint target, std::string method,
                                           std::string endpoint, std::optional<Json> data) {
  if (target.api_key.empty()) throw Error("Cannot make API request: missing API key");
  std::string m = to_lower(method);
  http::verb verb;
  bool with_body = false;
  if (m == "get")
    verb = http::verb::get;
  else if (m == "delete")
    verb = http::verb::delete_;
  else if (m == "post")
    verb = http::verb::post, with_body = true;
  else if (m == "put")
    verb = http::verb::put, with_body = true;
  else if (m == "patch")
    verb = http::verb::patch, with_body = true;
  else
    throw Error("Unsupported HTTP method: " + method);

  std::optional<std::string> body;
  if (with_body && data) body = dump_ascii(*data);
  Limits limits{target.options.connect_timeout, target.options.read_timeout, std::nullopt};
  Headers headers;
  headers.emplace_back("content-type", "application/json");
  headers.emplace_back("x-api-key", target.api_key);
  auto res = co_await exchange(target.api_url + endpoint, verb, std::move(headers), std::move(body),
                               limits, target.options.tls);
  if (res.status >= 400) throw RestStatusError(res.status, res.text);
  co_return res;
}

Json ValidationResult::to_json() const {
  if (valid) return Json{{"valid", true}};
  return Json{{"valid", false}, {"error", error}};
}

static Task<ValidationResult> validate_api_key_static_co(std::string api_url, std::string api_key,
                                                         RestOptions options) {
  if (api_key.empty()) co_return ValidationResult{false, "No API key provided"};
  std::string failure;
  try {
    Limits limits{options.connect_timeout, options.read_timeout,
                  Clock::now() + options.validation_timeout};
    Headers headers;
    headers.emplace_back("x-api-key", api_key);
    auto res = co_await exchange(api_url + "/noauth/v1/users/apikeys/validate", http::verb::get,
                                 std::move(headers), std::nullopt, limits, options.tls);
    switch (res.status) {
      case 200: {
        Json body = res.json();
        if (!body.is_object()) throw Error("Response body is not a JSON object");
        if (auto v = body.find("valid"); v != body.end() && *v == true) {
          logger()->info("API key validation successful");
          co_return ValidationResult{true, {}};
        }
        Json err = get_or(body, "error", nullptr);
        co_return ValidationResult{false, truthy(err) ? as_text(err) : "API key is invalid"};
      }
      case 401:
        co_return ValidationResult{false, "Invalid API key"};
      case 403:
        co_return ValidationResult{false, "API key access denied"};
      default:
        co_return ValidationResult{
            false, fmt::format("Validation request failed with status {}", res.status)};
    }
  } catch (const RestTimeout&) {
    logger()->error("API key validation timed out");
    co_return ValidationResult{false, "Validation request timed out"};
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;  // cancelled by the caller
    failure = e.what();
  }
  logger()->error("API key validation failed: {}", failure);
  co_return ValidationResult{false, "Validation failed: " + failure};
}

namespace {

class TerminalConsole final : public Console {
 public:
  void print(const std::string& line) override { safe_print(line); }

  Task<std::optional<std::string>> read_line(std::string prompt) override {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Ctrl+C is caught from before the first prompt shows for as long as the console lives, so
    // one pressed while a typed key is being checked ends the next read at once.
    if (!interrupt_) interrupt_.emplace(ex, SIGINT);
    std::cout << prompt << std::flush;
    auto pending = std::make_shared<Pending>();
    // The console is read on a worker so the loop keeps running. The reader is left behind only
    // when the prompt is interrupted, and the process ends then.
    std::thread([pending, ex] {
      std::string line;
      bool ok = static_cast<bool>(std::getline(std::cin, line));
      asio::post(ex, [pending, ok, line = std::move(line)]() mutable {
        if (ok) pending->line = std::move(line);
        pending->done.set();
      });
    }).detach();
    auto r = co_await (pending->done.wait() || interrupt_->async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return std::nullopt;
    co_return pending->line;
  }

  [[noreturn]] void exit_process(int status) override {
    std::cout.flush();
    std::exit(status);
  }

 private:
  std::optional<asio::signal_set> interrupt_;

  struct Pending {
    AsyncEvent done;
    std::optional<std::string> line;
  };
};

}  // namespace

std::unique_ptr<Console> make_terminal_console() { return std::make_unique<TerminalConsole>(); }

static Task<bool> ensure_api_key_co(std::string api_url, std::string& api_key,
                                    bool prompt_if_missing, Console& console, RestOptions options) {
  if (!api_key.empty()) {
    auto r = co_await validate_api_key_static(api_url, api_key, options);
    if (r.valid) co_return true;
    logger()->warn("API key invalid: {}", r.error);
    api_key.clear();
  }
  if (!prompt_if_missing) {
    logger()->error("No valid API key available");
    co_return false;
  }
  console.print(fmt::format("{}Please provide your API key{}", Colors::YELLOW, Colors::END));
  for (;;) {
    auto line = co_await console.read_line("API Key: ");
    if (!line) {
      console.print("\nOperation cancelled.");
      break;
    }
    api_key = trim(*line);
    if (api_key.empty()) {
      console.print(
          fmt::format("{}No API key provided. Please try again.{}", Colors::YELLOW, Colors::END));
      continue;
    }
    auto r = co_await validate_api_key_static(api_url, api_key, options);
    if (r.valid) co_return true;
    console.print(fmt::format("{}Invalid API key. Please try again.{}", Colors::RED, Colors::END));
  }
  console.print(
      fmt::format("{}\u274c Error: Unable to obtain a valid API key{}", Colors::RED, Colors::END));
  console.exit_process(1);
}

static Task<Project> create_project_co(RestEndpoint target, std::string name,
                                       std::string description, bool is_public) {
  Json body = {{"name", name}, {"description", description}, {"isPublic", is_public}};
  auto res = co_await async_request(std::move(target), "POST", "/api/v1/projects", body);
  Json out = res.json();
  logger()->info("Created project: {}", name);
  co_return out;
}

Task<Json> list_projects(RestEndpoint target) {
  co_return (co_await async_request(std::move(target), "GET", "/api/v1/projects")).json();
}

Task<Json> delete_project(RestEndpoint target, std::string project_id) {
  auto res = co_await async_request(std::move(target), "DELETE", "/api/v1/projects/" + project_id);
  Json out = res.json();
  logger()->info("Deleted project: {}", project_id);
  co_return out;
}

static Task<Todo> create_todo_co(RestEndpoint target, std::string project_id, std::string content,
                                 std::optional<Json> agent_settings) {
  Json body = {{"content", content},
               {"agentSettings", agent_settings ? *agent_settings : Json(nullptr)}};
  auto res = co_await async_request(std::move(target), "POST",
                                    "/api/v1/projects/" + project_id + "/todos", body);
  Json out = res.json();
  logger()->info("Created todo in project {}: {}", project_id, content_start(content));
  co_return out;
}

static Task<Json> list_todos_co(RestEndpoint target, std::string project_id) {
  std::string path =
      project_id.empty() ? "/api/v1/todos" : "/api/v1/projects/" + project_id + "/todos";
  co_return (co_await async_request(std::move(target), "GET", path)).json();
}

Task<Todo> get_todo(RestEndpoint target, std::string todo_id) {
  co_return (co_await async_request(std::move(target), "GET", "/api/v1/todos/" + todo_id)).json();
}

Task<Todo> update_todo_status(RestEndpoint target, std::string todo_id, std::string status) {
  Json body = {{"status", status}};
  auto res = co_await async_request(std::move(target), "PUT", "/api/v1/todos/" + todo_id, body);
  Json out = res.json();
  logger()->info("Updated todo {} status to {}", todo_id, status);
  co_return out;
}

Task<Json> list_agent_settings(RestEndpoint target) {
  co_return (co_await async_request(std::move(target), "GET", "/api/v1/agents")).json();
}

Task<AgentSettings> get_agent_settings(RestEndpoint target, std::string agent_settings_id) {
  co_return (
      co_await async_request(std::move(target), "GET", "/api/v1/agents/" + agent_settings_id))
      .json();
}

static Task<Json> add_message_co(RestEndpoint target, std::string project_id, std::string content,
                                 AgentSettings agent_settings, AddMessageOptions options) {
  Json body = {{"content", content},
               {"agentSettings", std::move(agent_settings)},
               {"attachments", options.attachments ? *options.attachments : Json::array()}};
  if (!options.todo_id.empty()) body["todoId"] = options.todo_id;
  if (options.scheduled_timestamp != 0) body["scheduledTimestamp"] = options.scheduled_timestamp;
  if (options.allow_queue) body["allowQueue"] = true;
  auto res = co_await async_request(std::move(target), "POST",
                                    "/api/v1/projects/" + project_id + "/todos", body);
  Json out = res.json();
  std::string action =
      options.todo_id.empty() ? std::string("Created new todo") : "Used todo ID " + options.todo_id;
  logger()->info("{} with message in project {}: {}", action, project_id, content_start(content));
  co_return out;
}

// The public entry points are plain functions, so that no temporary of theirs lives in a
// coroutine frame; the shorter overloads supply what the longer ones take.

Task<HttpResponse> async_request(RestEndpoint target, std::string method, std::string endpoint,
                                 std::optional<Json> data) {
  return async_request_co(std::move(target), std::move(method), std::move(endpoint),
                          std::move(data));
}

Task<ValidationResult> validate_api_key_static(std::string api_url, std::string api_key,
                                               RestOptions options) {
  return validate_api_key_static_co(std::move(api_url), std::move(api_key), std::move(options));
}

Task<bool> ensure_api_key(std::string api_url, std::string& api_key, bool prompt_if_missing,
                          Console& console, RestOptions options) {
  return ensure_api_key_co(std::move(api_url), api_key, prompt_if_missing, console,
                           std::move(options));
}

Task<Project> create_project(RestEndpoint target, std::string name, std::string description,
                             bool is_public) {
  return create_project_co(std::move(target), std::move(name), std::move(description), is_public);
}

Task<Todo> create_todo(RestEndpoint target, std::string project_id, std::string content,
                       std::optional<Json> agent_settings) {
  return create_todo_co(std::move(target), std::move(project_id), std::move(content),
                        std::move(agent_settings));
}

Task<Json> list_todos(RestEndpoint target, std::string project_id) {
  return list_todos_co(std::move(target), std::move(project_id));
}

Task<Json> add_message(RestEndpoint target, std::string project_id, std::string content,
                       AgentSettings agent_settings, AddMessageOptions options) {
  return add_message_co(std::move(target), std::move(project_id), std::move(content),
                        std::move(agent_settings), std::move(options));
}

Task<HttpResponse> async_request(RestEndpoint target, std::string method, std::string endpoint) {
  return async_request_co(std::move(target), std::move(method), std::move(endpoint), std::nullopt);
}

Task<ValidationResult> validate_api_key_static(std::string api_url, std::string api_key) {
  return validate_api_key_static_co(std::move(api_url), std::move(api_key), RestOptions{});
}

Task<bool> ensure_api_key(std::string api_url, std::string& api_key, bool prompt_if_missing,
                          Console& console) {
  return ensure_api_key_co(std::move(api_url), api_key, prompt_if_missing, console, RestOptions{});
}

Task<Project> create_project(RestEndpoint target, std::string name) {
  return create_project_co(std::move(target), std::move(name), "", false);
}

Task<Todo> create_todo(RestEndpoint target, std::string project_id, std::string content) {
  return create_todo_co(std::move(target), std::move(project_id), std::move(content), std::nullopt);
}

Task<Json> list_todos(RestEndpoint target) { return list_todos_co(std::move(target), ""); }

Task<Json> add_message(RestEndpoint target, std::string project_id, std::string content,
                       AgentSettings agent_settings) {
  return add_message_co(std::move(target), std::move(project_id), std::move(content),
                        std::move(agent_settings), AddMessageOptions{});
}

}  // namespace corvane
