// Every frame of this program's front-end clients is recorded for the check against api/.
#include "support/api_traffic.hpp"

namespace {
[[maybe_unused]] const bool recorded =
    corvane::testing::api_traffic::record_api_traffic("lifecycle");
}
