#include "platform/file_attributes.hpp"

namespace corvane::platform {

// Not built here (no macOS toolchain). Until it copies them, answering "cannot" makes every save
// of an existing file write in place, which keeps whatever attributes the file has.
bool copy_extended_attributes(const std::string&, int) { return false; }

}  // namespace corvane::platform
