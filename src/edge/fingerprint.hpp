#pragma once
// The machine fingerprint the edge presents to the service: a few names the operating system
// reports, plus one machine identifier, as JSON text encoded in base64. Free functions, safe on
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace corvane {

// Ordered name/value pairs that make up a fingerprint.
using FingerprintFields = std::vector<std::pair<std::string, std::string>>;

// "platform", "machine", "node", "processor" and, when the system offers one, "machine_id"
// (Linux) or "hardware_uuid" (macOS, Windows). Failures to read the identifier leave it out.
FingerprintFields machine_fingerprint_fields();

// {"platform": "Linux", "machine": ...}: ", " and ": " separators, non-ASCII as \u escapes.
std::string fingerprint_json(const FingerprintFields& fields);

// base64 of fingerprint_json(machine_fingerprint_fields()). May run a system command on macOS
// and Windows.
std::string generate_machine_fingerprint();

// The platform UUID from `ioreg -rd1 -c IOPlatformExpertDevice` output: in the first line that
// mentions "IOPlatformUUID", the text between the first "=" and the next one, trimmed and without
// surrounding double quotes.
std::optional<std::string> parse_ioreg_uuid(std::string_view output);

// The UUID from `wmic csproduct get UUID` output: the second line (CR LF, LF and CR each end a
// line), trimmed; may be empty text.
std::optional<std::string> parse_wmic_uuid(std::string_view output);

}  // namespace corvane
