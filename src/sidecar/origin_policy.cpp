#include "sidecar/origin_policy.hpp"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.hpp"

namespace corvane {
namespace {

namespace urls = boost::urls;

bool is_loopback_name(std::string_view name) {
  std::string lower = to_lower(name);
  return lower == "localhost" || ends_with(lower, ".localhost");
}

// Host of a parsed URL or authority: loopback name, 127.0.0.0/8 or ::1.
template <typename View>
bool is_loopback(const View& v) {
  switch (v.host_type()) {
    case urls::host_type::ipv4:
      return v.host_ipv4_address().is_loopback();
    case urls::host_type::ipv6:
      return v.host_ipv6_address().is_loopback();
    case urls::host_type::name:
      return is_loopback_name(v.host_address());
    default:
      return false;
  }
}

// Pages of browser extensions: any installed extension could otherwise drive the local port.
bool is_extension_scheme(std::string_view scheme) {
  static constexpr std::string_view known[] = {"chrome-extension", "moz-extension",
                                               "safari-web-extension", "safari-extension",
                                               "ms-browser-extension"};
  return std::find(std::begin(known), std::end(known), scheme) != std::end(known) ||
         ends_with(scheme, "-extension");
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

bool is_origin_allowed(const OriginPolicy& policy, std::optional<std::string_view> origin) {
  if (!origin) return true;
  if (std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), *origin) !=
      policy.allowed_origins.end())
    return true;
  // "null" comes from sandboxed frames, data: pages and redirects: any site can produce it.
  auto parsed = urls::parse_uri(*origin);
  if (!parsed) return false;
  std::string scheme = to_lower(parsed->scheme());
  if (is_extension_scheme(scheme)) return false;
  if (scheme != "http" && scheme != "https") return true;
  // An origin is scheme://host[:port] and nothing else. Checking that the rest is empty also keeps
  // "http://127.0.0.1.evil.com" out: Boost.URL 1.81 reads it as host 127.0.0.1, path ".evil.com".
  if (!parsed->has_authority() || parsed->has_userinfo() || !parsed->encoded_path().empty() ||
      parsed->has_query() || parsed->has_fragment())
    return false;
  return is_loopback(*parsed);
}

bool is_host_allowed(const OriginPolicy& policy, std::optional<std::string_view> host) {
  if (!host || host->empty()) return false;
  auto parsed = urls::parse_authority(*host);
  if (!parsed || parsed->has_userinfo()) return false;
  if (is_loopback(*parsed)) return true;
  std::string named = to_lower(parsed->host_address());
  return !named.empty() && named == to_lower(strip_brackets(policy.bind_host));
}

HandshakeVerdict check_handshake(const OriginPolicy& policy, std::optional<std::string_view> origin,
                                 std::optional<std::string_view> host) {
  if (!is_origin_allowed(policy, origin)) return HandshakeVerdict::origin_refused;
  if (!is_host_allowed(policy, host)) return HandshakeVerdict::host_refused;
  return HandshakeVerdict::accepted;
}

}  // namespace corvane
