#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/posix/process_internal.hpp"
#include "platform/process.hpp"

namespace corvane::platform {

namespace {

bool has_ended(const ProcessEntry& e) { return e.state == 'Z' || e.state == 'X'; }

}  // namespace

Assignment assign_members(const std::vector<ProcessEntry>& table, const ScanContext& context,
                          const std::vector<TreeRecord*>& live,
                          const std::vector<const TreeRecord*>& ended) {
  static const std::unordered_set<int> none;
  const auto& direct = context.direct ? *context.direct : none;
  Assignment out;
  out.members.resize(live.size());

  std::unordered_map<int, std::size_t> by_pid;
  std::unordered_map<int, std::vector<std::size_t>> children;
  by_pid.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    by_pid[table[i].pid] = i;
    children[table[i].ppid].push_back(i);
  }
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  std::vector<std::size_t> owner(table.size(), kNobody);

  // Everything below a member is a member: breadth first through the parent links.
  auto claim = [&](std::size_t tree, std::vector<std::size_t> queue) {
    for (std::size_t q = 0; q < queue.size(); ++q) {
      std::size_t i = queue[q];
      if (owner[i] != kNobody) continue;
      owner[i] = tree;
      out.members[tree].push_back(table[i]);
      if (auto c = children.find(table[i].pid); c != children.end())
        for (std::size_t k : c->second)
          if (owner[k] == kNobody) queue.push_back(k);
    }
  };

  for (std::size_t t = 0; t < live.size(); ++t) {
    const TreeRecord& r = *live[t];
    // The root's id names its session and group only while no other process has taken it (a
    // session keeps its id reserved while it has members, an empty one does not).
    bool id_is_ours = true;
    if (auto it = by_pid.find(r.root); it != by_pid.end())
      id_is_ours = table[it->second].start == r.start;
    std::vector<std::size_t> seeds;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const ProcessEntry& e = table[i];
      if (e.pid == context.self_pid || (direct.count(e.pid) && e.pid != r.root)) continue;
      bool in_session = id_is_ours && (e.sid == r.root || e.pgid == r.root);
      if (in_session || r.known.count(ProcessKey{e.pid, e.start})) seeds.push_back(i);
    }
    claim(t, std::move(seeds));
  }

  // Orphans re-parented to us whose way here the table no longer shows: they left the session
  // and their parents ended before a scan saw them. Whoever was running when one started may have
  // started it.
  // Both ends are whole ticks rounded down, so what started before a tree ended never seems to
  // have started after it.
  auto covers = [](const TreeRecord& r, std::uint64_t start) {
    return r.start <= start && (!r.end || start <= *r.end);
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ProcessEntry& e = table[i];
    if (owner[i] != kNobody || e.ppid != context.self_pid || e.sid == context.self_sid ||
        direct.count(e.pid) || e.start <= context.history_floor)
      continue;
    bool any = false;
    bool all_stopping = true;
    for (const TreeRecord* r : ended) {
      if (!covers(*r, e.start)) continue;
      any = true;
      if (r->state != TreeState::stopped) all_stopping = false;
    }
    std::vector<std::size_t> stopping;
    for (std::size_t t = 0; t < live.size(); ++t) {
      if (!covers(*live[t], e.start)) continue;
      any = true;
      if (live[t]->state == TreeState::stopping)
        stopping.push_back(t);
      else
        all_stopping = false;
    }
    if (!any || !all_stopping || stopping.empty()) continue;
    for (std::size_t t : stopping) {
      // Shared by every candidate being stopped: each may signal it.
      std::size_t before = out.members[t].size();
      claim(t, {i});
      for (std::size_t t2 : stopping) {
        if (t2 == t) continue;
        out.members[t2].insert(out.members[t2].end(), out.members[t].begin() + before,
                               out.members[t].end());
      }
      break;
    }
  }

  for (std::size_t t = 0; t < live.size(); ++t) {
    live[t]->known.clear();
    for (const auto& e : out.members[t])
      if (!has_ended(e)) live[t]->known.insert(ProcessKey{e.pid, e.start});
  }
  for (const auto& e : table)
    if (e.ppid == context.self_pid && has_ended(e) && e.sid != context.self_sid &&
        !direct.count(e.pid))
      out.reap.push_back(e.pid);
  return out;
}

namespace {

// The process-wide registry of trees and direct children. Owned by the process, never
// destroyed (trees may end during static destruction); guarded by `mutex`.
class ProcessTracker {
 public:
  static ProcessTracker& instance() {
    static auto* tracker = new ProcessTracker;
    return *tracker;
  }

  std::mutex mutex;
  std::unordered_set<int> direct;
  // Spawns between posix_spawn and `note_spawned`: their child is ours but not yet in `direct`,
  // and a short one may already have ended, so nothing ended is reaped meanwhile.
  int spawning = 0;
  std::vector<std::shared_ptr<TreeRecord>> live;
  // Trees that ended, oldest first; only their times and states are kept.
  std::deque<TreeRecord> ended;
  std::uint64_t history_floor = 0;

  // Enough to tell apart the trees of every block and server of a busy session; what is older
  // is forgotten, and orphans that started before it are left alone.
  static constexpr std::size_t kHistory = 1024;

  void retire(const std::shared_ptr<TreeRecord>& record, TreeState state) {
    std::lock_guard lock(mutex);
    std::erase(live, record);
    TreeRecord r;
    r.root = record->root;
    r.start = record->start;
    r.end = detail::ticks_since_boot();
    r.state = state;
    ended.push_back(std::move(r));
    while (ended.size() > kHistory) {
      history_floor = std::max(history_floor, ended.front().end.value_or(0));
      ended.pop_front();
    }
  }

  // Members of `record`; nullopt where the process table cannot be read. Unless `must_be_fresh`,
  // a table read less than `kTableReuse` ago serves again: blocks being stopped together look
  // every 20 ms each.
  std::optional<std::vector<ProcessEntry>> members_of(const TreeRecord* record,
                                                      bool must_be_fresh = false) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    const bool fresh = must_be_fresh || !table || now - table_taken >= kTableReuse;
    if (fresh) {
      table = detail::read_process_table();
      table_taken = now;
    }
    if (!table) return std::nullopt;
    std::vector<TreeRecord*> live_ptrs;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (live[i].get() == record) index = i;
      live_ptrs.push_back(live[i].get());
    }
    if (!index) return std::vector<ProcessEntry>{};
    std::vector<const TreeRecord*> ended_ptrs;
    for (const auto& r : ended) ended_ptrs.push_back(&r);
    ScanContext context{static_cast<int>(::getpid()), static_cast<int>(::getsid(0)), &direct,
                        history_floor};
    Assignment a = assign_members(*table, context, live_ptrs, ended_ptrs);
    // Only what was just read may be reaped: an id in an older table may name another process
    // by now.
    if (fresh && spawning == 0) {
      for (int pid : a.reap) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
      }
    }
    return std::move(a.members[*index]);
  }

  // Reaps ended orphans re-parented to us from a fresh table, at most once per `kSweepEvery`.
  void sweep() {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (table && now - table_taken < kSweepEvery) return;
    table = detail::read_process_table();
    table_taken = now;
    if (!table || spawning > 0) return;
    const int self = static_cast<int>(::getpid());
    const int self_sid = static_cast<int>(::getsid(0));
    for (const auto& e : *table)
      if (e.ppid == self && (e.state == 'Z' || e.state == 'X') && e.sid != self_sid &&
          !direct.count(e.pid)) {
        int status = 0;
        ::waitpid(e.pid, &status, WNOHANG);
      }
  }

 private:
  static constexpr auto kTableReuse = std::chrono::milliseconds(10);
  static constexpr auto kSweepEvery = std::chrono::seconds(1);
  std::optional<std::vector<ProcessEntry>> table;
  std::chrono::steady_clock::time_point table_taken;
};

}  // namespace

bool become_subreaper() { return detail::set_child_subreaper(); }

void reap_orphans() { ProcessTracker::instance().sweep(); }

void detail::note_spawning() {
  auto& t = ProcessTracker::instance();
  std::lock_guard lock(t.mutex);
  ++t.spawning;
}

void detail::note_spawned(int pid) {
  auto& t = ProcessTracker::instance();
  std::lock_guard lock(t.mutex);
  --t.spawning;
  if (pid > 0) t.direct.insert(pid);
}

void detail::note_reaped(int pid) {
  auto& t = ProcessTracker::instance();
  std::lock_guard lock(t.mutex);
  t.direct.erase(pid);
}

ProcessTree::ProcessTree(int root) : root_(root), record_(std::make_shared<TreeRecord>()) {
  record_->root = root;
  auto entry = detail::read_process(root);
  record_->start = entry ? entry->start : detail::ticks_since_boot();
  if (entry) record_->known.insert(ProcessKey{root, entry->start});
  auto& t = ProcessTracker::instance();
  std::lock_guard lock(t.mutex);
  t.live.push_back(record_);
}

ProcessTree::~ProcessTree() {
  if (!ended_)
    ProcessTracker::instance().retire(
        record_, record_->state == TreeState::stopping ? TreeState::stopped : TreeState::released);
}

void ProcessTree::begin_stop() {
  auto& t = ProcessTracker::instance();
  std::lock_guard lock(t.mutex);
  if (record_->state == TreeState::running) record_->state = TreeState::stopping;
}

void ProcessTree::signal(int sig) {
  if (ended_) return;
  // Read before the signal: a member that leaves the session is known by its parent only while
  // that parent lives, and the signal may end the parent.
  auto members = ProcessTracker::instance().members_of(record_.get(), true);
  signal_group(root_, sig);
  if (!members) return;
  for (const auto& e : *members)
    if (e.pgid != root_ && !has_ended(e)) detail::signal_process(ProcessKey{e.pid, e.start}, sig);
}

void ProcessTree::survey() {
  if (!ended_) ProcessTracker::instance().members_of(record_.get(), true);
}

bool ProcessTree::alive() {
  if (ended_) return false;
  auto members = ProcessTracker::instance().members_of(record_.get());
  if (!members) return group_alive(root_);
  return std::any_of(members->begin(), members->end(),
                     [](const ProcessEntry& e) { return !has_ended(e); });
}

void ProcessTree::release() {
  if (ended_) return;
  ended_ = true;
  ProcessTracker::instance().retire(record_, TreeState::released);
}

}  // namespace corvane::platform
