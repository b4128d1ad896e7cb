// The service address as a user or a login gives it: made a URL, then the WebSocket URL derived
// from it, both parsed the way the clients parse them.
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "edge/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view input = fuzz::as_text(data, size);
  const std::string url = normalize_api_url(input);
  // Normalising a normalised address changes nothing.
  if (normalize_api_url(url) != url) std::abort();
  for (const std::string& ws : {get_ws_url(url), get_ws_url(input)}) {
    if (ws.rfind("ws://", 0) != 0 && ws.rfind("wss://", 0) != 0) std::abort();
    (void)boost::urls::parse_uri(ws);
  }
  (void)boost::urls::parse_uri(url);
  return 0;
}
