#include "mcp/client/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/text.hpp"

extern char** environ;

namespace corvane::mcp {

bool passes_to_server(std::string_view name) {
  static constexpr std::array<std::string_view, 28> names = {
      // what the reference SDK passes
      "HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER",
      // proxies, both spellings (npx behind a company proxy)
      "http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
      "ALL_PROXY",
      // locale, time zone, temporary files
      "LANG", "LANGUAGE", "TZ", "TMPDIR",
      // display and session bus (servers that drive a browser)
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      // extra certificate authorities (a company's TLS-inspecting proxy)
      "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE",
      "CURL_CA_BUNDLE"};
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  return starts_with(name, "LC_");
}

std::vector<std::string> server_environment(const ServerLaunch& launch,
                                            const std::vector<std::string>& ours) {
  std::map<std::string, std::string> env;
  for (const auto& kv : ours) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = kv.substr(0, eq);
    if (passes_to_server(name)) env[name] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : launch.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> server_environment(const ServerLaunch& launch) {
  std::vector<std::string> ours;
  for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
  return server_environment(launch, ours);
}

}  // namespace corvane::mcp
