#pragma once
// Settings and shared workers of the workspace sync: the size and count limits read from the
// environment, the timings and seams of the managers, the pool of hashing threads. The process's
// settings are held by the sync registry (workspace/sync_registry.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/loop.hpp"
#include "core/run_on.hpp"
#include "platform/file_watcher.hpp"

namespace corvane {

struct SyncLimits {
  std::int64_t MAX_SYNC_BYTES = 102'400;  // files larger than this are not sent
  std::int64_t MAX_SYNC_FILES = 2'000;    // a workspace with more project files is not synced
};

// The limits from "CORVANE_EDGE_MAX_SYNC_BYTES" and "CORVANE_EDGE_MAX_SYNC_FILES" as `getenv`
// answers them (unset: the default). Throws `Error` naming the variable when a value is not a
// whole number.
SyncLimits parse_sync_limits(const std::function<std::optional<std::string>(const char*)>& getenv);

// Reads the limits and creates "active_sync_managers"; called once at start-up, after the
// ".env" file was merged into the environment. Throws as `parse_sync_limits`.
void init_workspace_sync();

// Timings and seams of the managers; tests shorten the timings and put fakes in the seams. A
// manager takes a copy when it is created.
struct SyncTuning {
  std::chrono::milliseconds batch_interval{500};
  std::chrono::milliseconds initial_batch_pause{100};
  std::size_t initial_batch_size = 50;
  std::chrono::milliseconds watcher_restart_delay{5000};
  std::chrono::milliseconds watcher_timeout{1000};
  std::chrono::milliseconds watcher_rescan_interval{2000};
  std::size_t max_watches = 0;  // 0: the system's limit only
  // Every wait of a manager and the time of each change it records (null: the real clock).
  std::shared_ptr<Clock> clock;
  // Where a manager gets its watcher (empty: platform::open_file_watcher).
  platform::OpenFileWatcher open_watcher;
};

}  // namespace corvane
