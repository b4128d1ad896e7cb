#pragma once
// Extended attributes of files (ACLs among them), so that a file saved through a new file and a
// rename keeps them. Linux: linux/file_attributes_linux.cpp; macOS:
// macos/file_attributes_macos.cpp. Free functions; any thread.

#include <string>

namespace corvane::platform {

// Makes the extended attributes of the open file `to_fd` those of the file at `from`: each of
// `from`'s is set on it, and any it has that `from` lacks (a folder's default ACL, say) is
// removed. File capabilities (security.capability) are not carried over, as a write to the file
// would drop them. True when they match afterwards (also when the file system has none); false
// when one could not be read, set or removed (not permitted, not supported by the new file's
// system).
bool copy_extended_attributes(const std::string& from, int to_fd);

}  // namespace corvane::platform
