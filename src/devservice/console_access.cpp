#include "devservice/console_access.hpp"

#include <string>

#include "core/text.hpp"

namespace corvane::service {

namespace {

// "host:port" with the host as it would appear in a URL; the host part, or nullopt when the
// text has no port of `port`.
std::optional<std::string_view> host_part(std::string_view authority, std::uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  if (!ends_with(authority, suffix)) return std::nullopt;
  return authority.substr(0, authority.size() - suffix.size());
}

}  // namespace

bool is_host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  auto name = host_part(*host, port);
  if (!name) return false;
  // Compared as written: a browser sends the host as the page's address has it, and anything
  // that merely resolves to loopback (a rebound name) is what must stay out.
  std::string lower = to_lower(*name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

bool is_console_origin_allowed(std::optional<std::string_view> origin,
                               std::optional<std::string_view> host, std::uint16_t port) {
  if (!origin || !is_host_allowed(host, port)) return false;
  return to_lower(*origin) == "http://" + to_lower(*host);
}

}  // namespace corvane::service
