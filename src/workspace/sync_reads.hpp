#pragma once
// Reading files for the workspace sync: a read takes the file's status, reads all its bytes and
// digests them (MD5); the reads of a batch run on the hash pool, started at once and collected
// later on the loop that started them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.hpp"

namespace corvane {

// One read of a file.
struct FileRead {
  std::string content;  // UTF-8; invalid sequences replaced by U+FFFD (empty above the limit)
  std::string hash;     // MD5 of the bytes read, 32 lower-case hex digits
  std::int64_t size = 0;
  double mtime = 0;  // seconds, taken just before reading
};

// What reading one file came to.
struct ReadOutcome {
  enum class Status {
    ok,
    missing,  // not there (any more)
    refused,  // leads outside the workspace (the access test of the file requests)
    failed,   // anything else; `error` says what
  };
  Status status = Status::failed;
  FileRead read;
  std::string error;
};

// Reads one file of `workspace_dir` on the calling thread (it blocks). Content above `max_bytes`
// is digested but not kept, so a huge file costs no memory.
ReadOutcome read_for_sync(const std::string& path, const std::string& workspace_dir,
                          std::int64_t max_bytes);

// A regular file's modification time (seconds) and size, without reading it.
struct FileStamp {
  double mtime = 0;
  std::int64_t size = 0;
};
std::optional<FileStamp> stat_regular_file(const std::string& path);

// Reads started on the hash pool at once, collected later. Owned by the coroutine that started
// it and used on that coroutine's loop; the reads share its state, so it may be dropped early.
class ReadBatch {
 public:
  ReadBatch() = default;  // collects nothing
  ReadBatch(const Executor& home, std::vector<std::string> paths, std::string workspace_dir,
            std::int64_t max_bytes);

  // Every outcome, in the order of the paths. When the collector is cancelled, the reads still
  // running are waited for before it throws operation_aborted, so none outlives its batch.
  Task<std::vector<ReadOutcome>> collect();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
