#pragma once
// Replacing a file's content so that it is never left half-written: the new bytes go to a
// temporary file in the same folder, are flushed to disk, and one rename puts them in place.
// Blocking file I/O; callers run it where blocking for the size of the file is acceptable.
// The step hook is process-wide and meant for tests only (set it before, clear it after).

#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// Test seam: every step of a save that can fail announces itself here before it runs; a hook
// that throws fails the save at that step. Without a hook this does nothing.
using SaveStepHook = std::function<void(std::string_view step)>;
void set_save_step_hook(SaveStepHook hook);
void save_step(std::string_view step);

// The file that a write to `path` really changes: the final target of a symbolic link (so a
// replacement keeps the link and changes what it points to), otherwise `path` itself.
std::string final_target(const std::string& path);

// Puts `bytes` at `target` (not a symbolic link; see final_target) through `temp_path`, or
// through a fresh hidden name beside the target when `temp_path` is empty. A stale file at
// `temp_path` is replaced. The new file keeps the permission bits of the one it replaces (a new
// file gets the default ones). Throws std::runtime_error; on failure the target is untouched
// and the temporary file is gone.
void replace_file_contents(const std::string& target, std::string_view bytes,
                           const std::string& temp_path = {});

}  // namespace corvane
