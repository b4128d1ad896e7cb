#pragma once
// The sidecar's OpenRPC document, api/sidecar.openrpc.json, built into the program: `rpc.discover`
// answers it with the bytes of that file.

#include <string_view>

namespace corvane {

std::string_view api_document();

}  // namespace corvane
