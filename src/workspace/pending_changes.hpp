#pragma once
// The changes the watcher saw and the batch processor has not taken yet: one entry per path, in
// the order paths first appeared; a later change of a path replaces its entry in place.
// Used from one loop only.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_watcher.hpp"

namespace corvane {

class PendingChanges {
 public:
  struct Entry {
    std::string path;
    platform::ChangeKind kind;
    double time;  // loop clock, seconds
  };

  void record(const std::string& path, platform::ChangeKind kind, double time) {
    auto [it, inserted] = index_.try_emplace(path, entries_.size());
    if (inserted) {
      entries_.push_back(Entry{path, kind, time});
    } else {
      entries_[it->second].kind = kind;
      entries_[it->second].time = time;
    }
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Every entry in order; the map starts over empty.
  std::vector<Entry> take() {
    index_.clear();
    return std::exchange(entries_, {});
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace corvane
