#pragma once
// Who may reach the development service. It listens on loopback only, which keeps other
// machines out; these rules keep web pages out. A page on another site can still make a browser
// send requests to 127.0.0.1, or rebind its own host name to it: every request must name this
// service by a loopback host (127.0.0.1, localhost or ::1) and its own port, and the console's
// WebSocket takes only the page's own origin, exactly "http://" and that host.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::service {

// The Host header names this service: a loopback host and `port` (which a browser always sends
// for a port other than 80).
bool is_host_allowed(std::optional<std::string_view> host, std::uint16_t port);

// The console's WebSocket: an allowed Host and an Origin of exactly "http://{host}".
bool is_console_origin_allowed(std::optional<std::string_view> origin,
                               std::optional<std::string_view> host, std::uint16_t port);

}  // namespace corvane::service
