#include "edge/fingerprint.hpp"

#include <sys/utsname.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace corvane {

namespace {

// Standard output of a command; empty when it cannot be run. Only used on macOS and Windows,
// once per start of the edge.
std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::string processor_description() {
#if defined(__APPLE__)
  std::array<char, 256> buf{};
  std::size_t len = buf.size();
  if (::sysctlbyname("machdep.cpu.brand_string", buf.data(), &len, nullptr, 0) == 0)
    return std::string(buf.data());
#endif
  // Linux's uname reports no processor separately from the machine.
  return {};
}

std::optional<std::pair<std::string, std::string>> system_identifier(const std::string& platform) {
  if (platform == "Linux") {
    std::ifstream in("/etc/machine-id", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::make_pair(std::string("machine_id"), trim(text.str()));
  }
  if (platform == "Darwin") {
    if (auto uuid = parse_ioreg_uuid(command_output("ioreg -rd1 -c IOPlatformExpertDevice")))
      return std::make_pair(std::string("hardware_uuid"), *uuid);
    return std::nullopt;
  }
  if (platform == "Windows") {
    if (auto uuid = parse_wmic_uuid(command_output("wmic csproduct get UUID")))
      return std::make_pair(std::string("hardware_uuid"), *uuid);
  }
  return std::nullopt;
}

std::string strip_char(const std::string& s, char c) {
  std::size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

}  // namespace

FingerprintFields machine_fingerprint_fields() {
  FingerprintFields fields;
  struct utsname u {};
  std::string platform, machine, node;
  if (::uname(&u) == 0) {
    platform = u.sysname;
    machine = u.machine;
    node = u.nodename;
  }
  fields.emplace_back("platform", platform);
  fields.emplace_back("machine", machine);
  fields.emplace_back("node", node);
  fields.emplace_back("processor", processor_description());
  if (auto id = system_identifier(platform)) fields.push_back(std::move(*id));
  return fields;
}

std::string fingerprint_json(const FingerprintFields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += dump_ascii(Json(name));
    out += ": ";
    out += dump_ascii(Json(value));
  }
  out += "}";
  return out;
}

std::string generate_machine_fingerprint() {
  return base64_encode(fingerprint_json(machine_fingerprint_fields()));
}

std::optional<std::string> parse_ioreg_uuid(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view rest = line.substr(eq + 1);
      rest = rest.substr(0, rest.find('='));
      return strip_char(trim(rest), '"');
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> parse_wmic_uuid(std::string_view output) {
  if (output.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < output.size()) {
    char c = output[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(output.substr(start, i - start));
      i += (c == '\r' && i + 1 < output.size() && output[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < output.size()) lines.push_back(output.substr(start));
  if (lines.size() < 2) return std::nullopt;
  return trim(lines[1]);
}

}  // namespace corvane
