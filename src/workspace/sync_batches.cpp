// The batch loop of a workspace sync manager: every interval, the changes the watcher recorded
// are taken at once and handled as one batch.

#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

using platform::ChangeKind;

Task<> WorkspaceSyncManager::batch_loop() {
  while (is_running_) {
    std::exception_ptr failure;
    try {
      co_await clock_->sleep_for(tuning_.batch_interval);
      if (pending_changes_.empty() || rules_changing_) continue;
      std::vector<PendingChanges::Entry> entries = pending_changes_.take();
      std::vector<std::string> deletions;
      std::vector<Change> others;
      for (auto& e : entries) {
        if (e.kind == ChangeKind::deleted)
          deletions.push_back(std::move(e.path));
        else
          others.emplace_back(e.kind, std::move(e.path));
      }
      // Their failures are dropped: the files go again with their next change.
      for (auto& path : deletions) {
        try {
          co_await delete_file(path);
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
        }
      }
      if (!others.empty()) {
        try {
          co_await process_file_batch(std::move(others));
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (co_await cancelled(failure)) co_return;
    log::get("corvane-edge-sync")->error("Error in batch processor: {}", failure_text(failure));
  }
}

Task<> WorkspaceSyncManager::process_file_batch(std::vector<Change> file_changes) {
  std::vector<std::string> paths;
  paths.reserve(file_changes.size());
  for (const auto& c : file_changes) paths.push_back(c.second);
  ReadBatch batch(co_await asio::this_coro::executor, std::move(paths), workspace_dir_,
                  sync_registry().limits().MAX_SYNC_BYTES);
  std::vector<ReadOutcome> reads = co_await batch.collect();
  // Handled one after another in the order of the changes; a failed send ends the batch.
  for (std::size_t i = 0; i < file_changes.size(); ++i) {
    const auto& [kind, abs_path] = file_changes[i];
    // A file the service already has that reappears (an editor's save through a renamed
    // temporary file) is a modification, not a second creation.
    const std::string action =
        kind == ChangeKind::added && project_files_abs_.count(abs_path) == 0 ? "create" : "modify";
    const std::int64_t size = reads[i].read.size;
    const Outcome outcome = co_await compare_and_send(action, abs_path, reads[i], std::nullopt);
    if (outcome == Outcome::filtered && project_files_abs_.count(abs_path) != 0) {
      // Ignored since the service got it: a change that came after the rules did replaced the
      // deletion they queued, and the service would keep a file the user took back.
      co_await delete_file(abs_path);
      continue;
    }
    if (outcome == Outcome::read_failed) {
      ++sync_stats_.sync_errors;
    } else if (outcome == Outcome::unchanged) {
      ++sync_stats_.files_skipped;
    } else if (outcome == Outcome::sent) {
      ++sync_stats_.files_synced;
      sync_stats_.bytes_synced += size;
    }
  }
}

}  // namespace corvane
