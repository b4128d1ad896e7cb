#pragma once
// Everything a started child brings into being, so that stopping it leaves nothing behind.
//
// A child started by `spawn` leads its own session and process group, but what it starts may
// leave both (a helper started with `setsid`, a daemon that forks and lets its parent exit), and
// what is in the group outlives its leader unless someone signals the group afterwards. A
// `ProcessTree` names all of it: the members of the root's session and group, every process whose
// parent was a member when a scan saw it (remembered after that parent has gone), and orphans that
// were re-parented to us and can only have come from trees that are being or have been stopped.
//
// On Linux this process can be the child subreaper of what it starts (`become_subreaper`): a
// descendant whose parent ends is then re-parented to us instead of to init, so it can still be
// found, stopped and reaped. Membership is decided by reading the process table (/proc); a scan
// costs about a millisecond and happens only while a tree is being stopped or checked. Elsewhere
// a tree is its process group.
//
// One process-wide registry (`ProcessTracker`, owned by the process and never destroyed) holds
// the trees and the children we started directly; every member below is safe from any thread.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace corvane::platform {

// One line of the process table.
struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = 'R';         // 'Z': ended, not yet reaped
  std::uint64_t start = 0;  // start time after boot, in clock ticks
};

// A process's identity: its id is reused once it has been reaped, the pair is not.
struct ProcessKey {
  int pid = 0;
  std::uint64_t start = 0;
  auto operator<=>(const ProcessKey&) const = default;
};

// Makes this process the child subreaper of its descendants (Linux). Call at start-up; the
// setting holds for the whole process. False where the system offers nothing of the kind.
bool become_subreaper();

// Reaps orphans re-parented to us that have ended (a daemon that a finished block left running
// comes to us and ends some day). Reads the process table: blocking, about a millisecond; does
// nothing when it looked less than a second ago.
void reap_orphans();

enum class TreeState { running, stopping, stopped, released };

// What the registry knows of one tree.
struct TreeRecord {
  int root = -1;
  std::uint64_t start = 0;           // the root's start time
  std::optional<std::uint64_t> end;  // when its owner stopped or released it
  TreeState state = TreeState::running;
  std::set<ProcessKey> known;  // members seen by earlier scans
};

// Where a scan stands: who we are, what we started directly (never another tree's member and
// never reaped here), and the start time before which the registry has forgotten ended trees.
struct ScanContext {
  int self_pid = 0;
  int self_sid = 0;
  const std::unordered_set<int>* direct = nullptr;
  std::uint64_t history_floor = 0;
};

struct Assignment {
  // For each live record (running or stopping) in the order given, the entries that belong to it.
  std::vector<std::vector<ProcessEntry>> members;
  // Ended orphans re-parented to us that nobody else may wait for.
  std::vector<int> reap;
};

// Assigns the entries of a process table to the trees. `live` are the running and stopping
// trees (their `known` sets are updated), `ended` the trees stopped or released before. An orphan
// re-parented to us whose origin the table no longer shows belongs to the trees that were running
// when it started, provided all of them are stopping or stopped: an orphan that a running tree or
// a tree that ended on its own may have started is left alone.
Assignment assign_members(const std::vector<ProcessEntry>& table, const ScanContext& context,
                          const std::vector<TreeRecord*>& live,
                          const std::vector<const TreeRecord*>& ended);

// One started child and its descendants. Owned by whoever started the child; used from one
// thread at a time. Destroying it ends the tracking (as stopped after `begin_stop`, else as
// released).
class ProcessTree {
 public:
  // `root` must lead its own session and group (spawn's `new_session`).
  explicit ProcessTree(int root);
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  int root() const { return root_; }

  // From now on the tree is being stopped: orphans that can only have come from it count as its
  // members too.
  void begin_stop();

  // Sends `sig` to the root's group and to every member outside it.
  void signal(int sig);

  // Notes the members as they are now: one that leaves the session is known only through its
  // parent, so look before something may end that parent (closing a server's input).
  void survey();

  // Whether a member still runs (ended, unreaped members do not count). Reaps ended orphans
  // re-parented to us on the way.
  bool alive();

  // The root ended on its own and what it left running is left alone (a shell block that
  // finished). Nothing of the tree is signalled afterwards.
  void release();

 private:
  int root_;
  std::shared_ptr<TreeRecord> record_;
  bool ended_ = false;
};

namespace detail {
// Children started by `spawn`, until their owner has reaped them. `note_spawning` goes before
// the start and `note_spawned` after it (with -1 when it failed): until then nothing ended is
// reaped, since the new child may already have ended and only its owner may reap it.
void note_spawning();
void note_spawned(int pid);
void note_reaped(int pid);
}  // namespace detail

}  // namespace corvane::platform
