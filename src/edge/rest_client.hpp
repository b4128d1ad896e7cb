#pragma once
// The service's REST API: the one authenticated request (`async_request`), the API-key check,
// the console prompt that obtains a valid key, and the project, todo, agent-settings and
// message operations. Every exchange is a coroutine on the caller's loop; nothing here blocks
// the loop. Stateless: the caller's loop owns each request for as long as it awaits it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/loop.hpp"
#include "core/tls.hpp"
#include "edge/types.hpp"

namespace corvane {

struct RestOptions {
  // Trust settings for https addresses (tests add their own authority here).
  TlsOptions tls;
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Each wait for response data (and the sending of the request).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // The whole key validation.
  std::chrono::milliseconds validation_timeout{std::chrono::seconds(10)};
};

// Where requests go and with which key: a copy taken from the edge when a request starts.
struct RestEndpoint {
  std::string api_url;
  std::string api_key;
  RestOptions options;
};

struct HttpResponse {
  int status = 0;
  std::string text;
  // The body as JSON; throws when it is not JSON.
  Json json() const;
};

// A connection that could not be made in time, or response data that did not come in time.
class RestTimeout : public Error {
 public:
  using Error::Error;
};

// A response status of 400 or more: "API request failed with status {status}: {text}".
class RestStatusError : public Error {
 public:
  RestStatusError(int status, std::string text);
  int status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  int status_;
  std::string text_;
};

// One request to `api_url + endpoint` with the headers "content-type: application/json" and
// "x-api-key". get and delete send no body; post, put and patch send `data` as JSON (nothing
// when absent); the method is matched without regard to case. Throws Error for a missing key or
// an unknown method (nothing sent), RestTimeout, RestStatusError, or Error on a transport
// failure.
Task<HttpResponse> async_request(RestEndpoint target, std::string method, std::string endpoint,
                                 std::optional<Json> data);
Task<HttpResponse> async_request(RestEndpoint target, std::string method, std::string endpoint);

struct ValidationResult {
  bool valid = false;
  std::string error;  // only when not valid
  // {"valid": true} or {"valid": false, "error": ...}
  Json to_json() const;
};

// No Task-returning function here takes default arguments: GCC 12 destroys a default
// argument's temporary twice when the call sits in a co_await expression. Overloads instead.

// Checks `api_key` against `api_url` (used as given). Never throws: every problem becomes a
// result with an error text.
Task<ValidationResult> validate_api_key_static(std::string api_url, std::string api_key,
                                               RestOptions options);
Task<ValidationResult> validate_api_key_static(std::string api_url, std::string api_key);

// The user's console as the key prompt sees it.
class Console {
 public:
  virtual ~Console() = default;
  // Writes one line.
  virtual void print(const std::string& line) = 0;
  // One line typed after `prompt`; nullopt when the user interrupted the input (Ctrl+C) or it
  // ended. Must not block the loop.
  virtual Task<std::optional<std::string>> read_line(std::string prompt) = 0;
  // Ends the process.
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// The terminal: lines to standard output (as `safe_print` writes them), input read on a worker
// thread, Ctrl+C caught on the caller's loop from the first prompt on. Used from one loop.
std::unique_ptr<Console> make_terminal_console();

// Makes sure `api_key` holds a valid key: validates the one given, else (when allowed) asks on
// the console until a valid one is typed. Answers false when there is none and prompting is not
// allowed; ends the process with status 1 when the user interrupts the prompt. `api_key` is the
// edge's own key and is changed in place; the caller awaits this at once.
Task<bool> ensure_api_key(std::string api_url, std::string& api_key, bool prompt_if_missing,
                          Console& console, RestOptions options);
Task<bool> ensure_api_key(std::string api_url, std::string& api_key, bool prompt_if_missing,
                          Console& console);

// Project, todo, agent-settings and message operations: one request each, answering the
// response body as JSON. Failures reach the caller unchanged.
Task<Project> create_project(RestEndpoint target, std::string name, std::string description,
                             bool is_public);
Task<Project> create_project(RestEndpoint target, std::string name);  // "", not public
Task<Json> list_projects(RestEndpoint target);                        // list of ProjectListItem
Task<Json> delete_project(RestEndpoint target, std::string project_id);
Task<Todo> create_todo(RestEndpoint target, std::string project_id, std::string content,
                       std::optional<Json> agent_settings);
Task<Todo> create_todo(RestEndpoint target, std::string project_id, std::string content);
// All todos when `project_id` is empty.
Task<Json> list_todos(RestEndpoint target, std::string project_id);
Task<Json> list_todos(RestEndpoint target);
Task<Todo> get_todo(RestEndpoint target, std::string todo_id);
Task<Todo> update_todo_status(RestEndpoint target, std::string todo_id, std::string status);
Task<Json> list_agent_settings(RestEndpoint target);  // list of AgentSettings
Task<AgentSettings> get_agent_settings(RestEndpoint target, std::string agent_settings_id);

struct AddMessageOptions {
  std::string todo_id;                   // the todo that receives the message; new one if empty
  std::optional<Json> attachments;       // list of objects; an empty list when absent
  std::int64_t scheduled_timestamp = 0;  // sent only when non-zero
  bool allow_queue = false;              // sent only when true
};
Task<Json> add_message(RestEndpoint target, std::string project_id, std::string content,
                       AgentSettings agent_settings, AddMessageOptions options);
Task<Json> add_message(RestEndpoint target, std::string project_id, std::string content,
                       AgentSettings agent_settings);

}  // namespace corvane
