#pragma once
// Saving a file the way a careful editor does, so that a save never leaves it half-written and
// never changes more than its content. The new content goes to a new file beside it, is flushed
// to disk, and one rename puts it in place, after the new file was given the old one's mode,
// owner, group and extended attributes (ACLs among them). Where a rename cannot keep the file as
// it was (it has other hard links; its owner, group or attributes cannot be given to a new file;
// its folder may not be written), the content is written into the file itself instead: space is
// reserved first, the write is flushed, and should it still fail part-way the old content is
// written back.
// Blocking file I/O; callers run it where blocking for the size of the file is acceptable.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// Test seam: every step of a save that can fail announces itself here before it runs; a hook
// that throws fails the save at that step. Without a hook this does nothing.
using SaveStepHook = std::function<void(std::string_view step)>;
void save_step(std::string_view step);

// The one owner of the process-wide step hook, for tests: it installs the hook for as long as
// it lives, and its end is the hook's one reset point, however the test ends. One at a time,
// made and ended on the test's thread while no save runs (std::logic_error for a second one).
class ScopedSaveStepHook {
 public:
  explicit ScopedSaveStepHook(SaveStepHook hook);
  ~ScopedSaveStepHook();
  ScopedSaveStepHook(const ScopedSaveStepHook&) = delete;
  ScopedSaveStepHook& operator=(const ScopedSaveStepHook&) = delete;
};

// The file that a write to `path` really changes: the final target of a symbolic link (so a
// replacement keeps the link and changes what it points to), otherwise `path` itself.
std::string final_target(const std::string& path);

// An in-place write keeps the old content in memory to write it back after a failure part-way,
// up to this size; a larger file is written after its space was reserved, without that undo.
inline constexpr std::uint64_t MAX_IN_PLACE_UNDO_BYTES = 64ULL * 1024 * 1024;

// Puts `bytes` at `target` (not a symbolic link; see final_target). A missing file is created
// through a fresh hidden name beside it (with the default permissions). Throws
// std::runtime_error; on failure the target keeps its content and no temporary file is left.
void save_file_contents(const std::string& target, std::string_view bytes);

// The same for content that `build` writes, whole, into a new file at the path it is given:
// `temp_path` beside the existing `target` (a stale file there is removed first), or a fresh
// name in the system's temporary folder when the target's folder may not be written.
void save_built_file(const std::string& target, const std::string& temp_path,
                     const std::function<void(const std::string& path)>& build);

}  // namespace corvane
