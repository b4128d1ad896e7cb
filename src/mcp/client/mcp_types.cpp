#include "mcp/client/mcp_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <span>
#include <utility>

#include "core/text.hpp"

namespace corvane::mcp {

namespace {

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Headers this client writes itself; an entry may not replace them.
bool is_transport_header(const std::string& name) {
  static constexpr std::array owned = {"host",           "content-length",       "content-type",
                                       "accept",         "transfer-encoding",    "connection",
                                       "mcp-session-id", "mcp-protocol-version", "mcp-method",
                                       "mcp-name",       "last-event-id"};
  std::string lower = to_lower(name);
  if (starts_with(lower, "mcp-param-")) return true;
  return std::find(owned.begin(), owned.end(), lower) != owned.end();
}

// Problems of the "headers" member, or "".
std::string read_headers(const Json& headers, ServerLaunch& launch) {
  if (!headers.is_object()) return "its \"headers\" is not an object";
  for (const auto& [name, value] : headers.items()) {
    if (value.is_null()) continue;
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return fmt::format("its header name \"{}\" is not a valid HTTP header name", name);
    if (is_transport_header(name))
      return fmt::format("its header \"{}\" is set by the MCP client itself", name);
    if (value.is_object() || value.is_array())
      return fmt::format("its header \"{}\" is not a text", name);
    std::string text = as_text(value);
    // A line break would let the value start headers (or a request) of its own.
    if (std::any_of(text.begin(), text.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        }))
      return fmt::format("its header \"{}\" holds a control character", name);
    launch.headers.emplace_back(name, std::move(text));
  }
  return {};
}

// Problems of the "url" member, or "".
std::string read_url(const Json& url, ServerLaunch& launch) {
  if (!url.is_string()) return "its \"url\" is not a text";
  launch.url = url.get<std::string>();
  auto parsed = boost::urls::parse_uri(launch.url);
  // (Quoted without its query: some servers take a key there.)
  if (!parsed)
    return fmt::format("its \"url\" \"{}\" is not a valid address", display_url(launch.url));
  std::string scheme = to_lower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https")
    return fmt::format("its \"url\" \"{}\" is not an http:// or https:// address",
                       display_url(launch.url));
  if (parsed->host_address().empty())
    return fmt::format("its \"url\" \"{}\" names no host", display_url(launch.url));
  if (parsed->has_userinfo())
    return fmt::format(
        "its \"url\" holds a user name or password; put credentials in "
        "\"headers\" instead");
  return {};
}

}  // namespace

ServerLaunch server_launch_from_entry(const std::string& id, const Json& entry) {
  ServerLaunch launch;
  launch.id = id;
  if (!entry.is_object()) {
    launch.config_error = "its entry is not an object";
    return launch;
  }
  auto fail = [&](std::string why) {
    if (launch.config_error.empty()) launch.config_error = std::move(why);
  };
  if (auto it = entry.find("command"); it != entry.end() && !it->is_null()) {
    if (it->is_string())
      launch.command = it->get<std::string>();
    else
      fail("its \"command\" is not a text");
  }
  if (auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
    if (it->is_array()) {
      for (const auto& a : *it) launch.args.push_back(as_text(a));
    } else {
      fail("its \"args\" is not a list");
    }
  }
  if (auto it = entry.find("env"); it != entry.end() && !it->is_null()) {
    if (it->is_object()) {
      for (const auto& [k, v] : it->items())
        if (!v.is_null()) launch.env[k] = as_text(v);
    } else {
      fail("its \"env\" is not an object");
    }
  }
  if (auto it = entry.find("cwd");
      it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    launch.cwd = it->get<std::string>();

  auto url = entry.find("url");
  bool has_url = url != entry.end() && !url->is_null();
  std::string type;
  if (auto it = entry.find("type"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) {
      fail("its \"type\" is not a text");
    } else {
      type = to_lower(it->get<std::string>());
      if (type == "sse")
        fail(
            "the HTTP+SSE transport (\"type\": \"sse\") is not supported; remote servers are "
            "spoken to over Streamable HTTP (\"type\": \"http\")");
      else if (type != "stdio" && type != "http" && type != "streamable-http" &&
               type != "streamablehttp")
        fail(fmt::format("its \"type\" \"{}\" is not one of \"stdio\" and \"http\"",
                         it->get<std::string>()));
    }
  }
  bool remote = has_url || (!type.empty() && type != "stdio");
  if (has_url && !launch.command.empty())
    fail(
        "it has both \"command\" and \"url\"; a server is either a local command or a "
        "remote address");
  if (remote) {
    launch.transport = TransportKind::http;
    if (type == "stdio") fail("its \"type\" is \"stdio\" but it has a \"url\"");
    if (!has_url)
      fail("it has no \"url\"");
    else if (auto why = read_url(*url, launch); !why.empty())
      fail(why);
    if (auto it = entry.find("headers"); it != entry.end() && !it->is_null())
      if (auto why = read_headers(*it, launch); !why.empty()) fail(why);
  } else if (launch.command.empty()) {
    fail("it has no \"command\" (nor a \"url\")");
  }
  return launch;
}

std::string display_url(const std::string& url) {
  std::string out = url;
  auto cut = out.find_first_of("?#");
  if (cut != std::string::npos) out = out.substr(0, cut) + (out[cut] == '?' ? "?..." : "");
  // A user name and password before the host go too.
  auto start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto at = out.find('@', start);
  if (at != std::string::npos && at < out.find('/', start)) out.erase(start, at + 1 - start);
  return out;
}

std::string launch_key(const ServerLaunch& launch) {
  Json key = Json::array();
  key.push_back(launch.transport == TransportKind::http ? "http" : "stdio");
  key.push_back(launch.command);
  key.push_back(launch.args);
  key.push_back(launch.url);
  return dump_utf8(key);
}

Era EraMemory::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = eras_.find(key);
  return it == eras_.end() ? Era::unknown : it->second;
}

void EraMemory::set(const std::string& key, Era era) {
  std::lock_guard lock(mutex_);
  eras_[key] = era;
}

std::string schema_type_name(std::string_view method, bool is_request) {
  using Row = std::pair<std::string_view, std::string_view>;
  static constexpr std::array requests = {
      Row{"ping", "PingRequest"},
      Row{"sampling/createMessage", "CreateMessageRequest"},
      Row{"roots/list", "ListRootsRequest"},
      Row{"elicitation/create", "ElicitRequest"},
      Row{"tasks/get", "GetTaskRequest"},
      Row{"tasks/result", "GetTaskPayloadRequest"},
      Row{"tasks/list", "ListTasksRequest"},
      Row{"tasks/cancel", "CancelTaskRequest"},
  };
  static constexpr std::array notifications = {
      Row{"notifications/cancelled", "CancelledNotification"},
      Row{"notifications/progress", "ProgressNotification"},
      Row{"notifications/message", "LoggingMessageNotification"},
      Row{"notifications/resources/updated", "ResourceUpdatedNotification"},
      Row{"notifications/resources/list_changed", "ResourceListChangedNotification"},
      Row{"notifications/tools/list_changed", "ToolListChangedNotification"},
      Row{"notifications/prompts/list_changed", "PromptListChangedNotification"},
      Row{"notifications/elicitation/complete", "ElicitationCompleteNotification"},
      Row{"notifications/tasks/status", "TaskStatusNotification"},
  };
  for (const auto& [m, name] :
       is_request ? std::span<const Row>(requests) : std::span<const Row>(notifications))
    if (m == method) return std::string(name);
  return std::string(method);
}

}  // namespace corvane::mcp
