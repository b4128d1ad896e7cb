#pragma once
// Which WebSocket upgrade requests the sidecar accepts. Every web page the user opens can reach
// the local port (cross-site WebSocket hijacking, DNS rebinding), and the events carry the API
// key and file contents, so browser origins other than loopback ones (browser extensions
// included) and Host names other than loopback ones (or the bind address) are refused before
// the upgrade.
// Immutable after start-up; read from the sidecar's loop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct OriginPolicy {
  // The address the server was asked to bind (--host); Host headers naming it are accepted.
  std::string bind_host = "127.0.0.1";
  // Origins accepted as written, besides the loopback ones (--allowed-origin).
  std::vector<std::string> allowed_origins;
};

enum class HandshakeVerdict { accepted, origin_refused, host_refused };

// `origin` and `host` are the header values, nullopt when the header is absent.
HandshakeVerdict check_handshake(const OriginPolicy& policy, std::optional<std::string_view> origin,
                                 std::optional<std::string_view> host);

// No Origin (native clients), file:// and other non-web schemes (desktop webviews), loopback
// http(s) origins and the allowed ones pass; "null", other http(s) origins, browser extensions
// (chrome-extension://, moz-extension://, ...) and unreadable origins do not.
bool is_origin_allowed(const OriginPolicy& policy, std::optional<std::string_view> origin);

// Host header "name[:port]": loopback names and addresses, or the bind address.
bool is_host_allowed(const OriginPolicy& policy, std::optional<std::string_view> host);

}  // namespace corvane
