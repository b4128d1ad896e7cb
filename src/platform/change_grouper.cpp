#include <algorithm>

#include "platform/file_watcher.hpp"

namespace corvane::platform {

void ChangeGrouper::touched(TimePoint now) {
  if (!first_) first_ = now;
  last_ = now;
}

void ChangeGrouper::add(ChangeKind kind, const std::string& path, TimePoint now) {
  touched(now);
  auto [it, inserted] = index_.try_emplace(path, changes_.size());
  if (inserted) {
    changes_.push_back(FileChange{kind, path});
    return;
  }
  ChangeKind& held = changes_[it->second].kind;
  // The file did not exist before this group: its writes are part of its creation.
  if (held == ChangeKind::added && kind == ChangeKind::modified) return;
  held = kind;
}

void ChangeGrouper::mark_rescan(TimePoint now) {
  touched(now);
  rescan_ = true;
}

std::optional<ChangeGrouper::TimePoint> ChangeGrouper::due() const {
  if (empty() || !last_) return std::nullopt;
  return std::min(*last_ + quiet_, *first_ + max_collect_);
}

bool ChangeGrouper::ready(TimePoint now) const {
  auto d = due();
  return d && now >= *d;
}

ChangeSet ChangeGrouper::take() {
  ChangeSet set{std::move(changes_), rescan_};
  changes_.clear();
  index_.clear();
  rescan_ = false;
  first_.reset();
  last_.reset();
  return set;
}

}  // namespace corvane::platform
