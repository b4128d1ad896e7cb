#include "platform/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// --- who belongs to which tree, on made-up process tables ---------------------------------

// We are pid 100 in session 100; the tree under test has its root at 200 (started at tick 10).
constexpr int kSelf = 100;

ProcessEntry entry(int pid, int ppid, int pgid, int sid, std::uint64_t start = 20,
                   char state = 'S') {
  return ProcessEntry{pid, ppid, pgid, sid, state, start};
}

TreeRecord tree(int root, std::uint64_t start, TreeState state = TreeState::stopping) {
  TreeRecord r;
  r.root = root;
  r.start = start;
  r.state = state;
  return r;
}

TreeRecord ended_tree(std::uint64_t start, std::uint64_t end, TreeState state) {
  TreeRecord r = tree(900, start, state);
  r.end = end;
  return r;
}

struct MembershipCase {
  const char* name;
  std::vector<ProcessEntry> table;  // the root (200, started at 10) is added
  std::vector<int> expected;        // members of the tree besides the root
  std::vector<int> reaped = {};
  std::vector<TreeRecord> other_live = {};
  std::vector<TreeRecord> ended = {};
  std::vector<ProcessKey> known = {};
  std::unordered_set<int> direct = {};
  std::uint64_t floor = 0;
  TreeState state = TreeState::stopping;
};

class Membership : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(Membership, AssignsEveryProcessToTheTreeItCameFrom) {
  const auto& c = GetParam();
  std::vector<ProcessEntry> table = {entry(200, kSelf, 200, 200, 10)};
  table.insert(table.end(), c.table.begin(), c.table.end());
  TreeRecord under_test = tree(200, 10, c.state);
  for (const auto& k : c.known) under_test.known.insert(k);
  std::vector<TreeRecord> others = c.other_live;
  std::vector<TreeRecord*> live = {&under_test};
  for (auto& o : others) live.push_back(&o);
  std::vector<const TreeRecord*> ended;
  for (const auto& e : c.ended) ended.push_back(&e);
  ScanContext context{kSelf, kSelf, &c.direct, c.floor};

  Assignment a = assign_members(table, context, live, ended);

  std::vector<int> members;
  for (const auto& e : a.members[0])
    if (e.pid != 200) members.push_back(e.pid);
  std::sort(members.begin(), members.end());
  auto expected = c.expected;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
  auto reaped = a.reap;
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, c.reaped);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessTree, Membership,
    ::testing::Values(
        MembershipCase{"InTheRootsGroup", {entry(201, 200, 200, 200)}, {201}},
        MembershipCase{"InTheSessionUnderAnotherGroup", {entry(201, 1, 201, 200)}, {201}},
        MembershipCase{"LeftTheSessionWhileItsParentRuns",
                       {entry(201, 200, 201, 201), entry(202, 201, 201, 201)},
                       {201, 202}},
        MembershipCase{"RememberedAfterItsParentEnded",
                       {entry(201, kSelf, 201, 201, 12)},
                       {201},
                       {},
                       {},
                       {},
                       {ProcessKey{201, 12}}},
        MembershipCase{"OrphanThatOnlyThisStoppingTreeCanHaveStarted",
                       {entry(201, kSelf, 201, 201, 15), entry(202, 201, 201, 201, 16)},
                       {201, 202}},
        MembershipCase{"OrphanLeftAloneWhileTheTreeStillRuns",
                       {entry(201, kSelf, 201, 201, 15)},
                       {},
                       {},
                       {},
                       {},
                       {},
                       {},
                       0,
                       TreeState::running},
        MembershipCase{"OrphanThatAReleasedTreeMayHaveStarted",
                       {entry(201, kSelf, 201, 201, 15)},
                       {},
                       {},
                       {},
                       {ended_tree(14, 18, TreeState::released)}},
        MembershipCase{"OrphanStartedAfterAReleasedTreeEnded",
                       {entry(201, kSelf, 201, 201, 15)},
                       {201},
                       {},
                       {},
                       {ended_tree(5, 12, TreeState::released)}},
        MembershipCase{"OrphanThatAStoppedTreeMayAlsoHaveStarted",
                       {entry(201, kSelf, 201, 201, 15)},
                       {201},
                       {},
                       {},
                       {ended_tree(5, 18, TreeState::stopped)}},
        MembershipCase{"OrphanThatARunningTreeMayHaveStarted",
                       {entry(201, kSelf, 201, 201, 15)},
                       {},
                       {},
                       {tree(300, 5, TreeState::running)}},
        MembershipCase{"OrphanOlderThanWhatIsRemembered",
                       {entry(201, kSelf, 201, 201, 15)},
                       {},
                       {},
                       {},
                       {},
                       {},
                       {},
                       16},
        MembershipCase{"OurOwnChildInOurSessionIsNobodysAndNeverReaped",
                       {entry(201, kSelf, kSelf, kSelf, 15, 'Z')},
                       {}},
        MembershipCase{"ADirectChildOfOursIsNobodysAndNeverReaped",
                       {entry(201, kSelf, 201, 201, 15, 'Z')},
                       {},
                       {},
                       {},
                       {},
                       {},
                       {201}},
        MembershipCase{"AnEndedOrphanIsReaped",
                       {entry(201, kSelf, 201, 201, 15, 'Z'), entry(202, kSelf, 202, 202, 3, 'Z')},
                       {201},
                       {201, 202}}),
    [](const auto& info) { return std::string(info.param.name); });

// A child that ends before its start has been noted (a short block on a loaded machine) is its
// owner's to reap: a sweep in between took it, and the owner's wait failed with "No such
// process" and lost the block's exit status.
TEST(ProcessTree, NothingEndedIsReapedWhileAStartIsInFlight) {
  detail::note_spawning();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // like every child we start: out of our session, as orphans are
    ::_exit(7);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 500 && testing::process_running(pid); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(testing::process_running(pid));
  std::this_thread::sleep_for(1100ms);  // past the sweep's own pace
  reap_orphans();
  detail::note_spawned(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "swept before its owner could reap it";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  detail::note_reaped(pid);
}

TEST(ProcessTree, ARootWhoseIdWasTakenKeepsOnlyWhatItsScansSaw) {
  // The root (started at 10) is gone and its id names a new process (started at 50).
  std::vector<ProcessEntry> table = {entry(200, 1, 200, 200, 50), entry(201, 200, 200, 200, 51),
                                     entry(202, 1, 202, 202, 11)};
  TreeRecord r = tree(200, 10);
  r.known.insert(ProcessKey{202, 11});
  std::vector<TreeRecord*> live = {&r};
  std::unordered_set<int> direct;
  Assignment a = assign_members(table, ScanContext{kSelf, kSelf, &direct, 0}, live, {});
  ASSERT_EQ(a.members[0].size(), 1u);
  EXPECT_EQ(a.members[0][0].pid, 202);
}

// --- real processes -------------------------------------------------------------------------

// Ids of helpers a script wrote one per line into `file`, once it holds `n` of them.
std::vector<int> wait_for_pids(const std::filesystem::path& file, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<int> pids = corvane::testing::pids_in(file);
    if (pids.size() >= n) return pids;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no " << n << " ids in " << file;
  return {};
}

bool all_gone(const std::vector<int>& pids, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::none_of(pids.begin(), pids.end(), corvane::testing::process_running)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A shell that leaves three sleepers: one in its group, one in a session of its own while the
// shell is its parent, and one that a short-lived shell started in a new session (its parent
// ends at once, so nothing links it to us but its start time).
Child start_family(const std::filesystem::path& pids, const std::string& tail = "wait") {
  SpawnOptions o;
  const std::string f = pids.string();
  o.argv = {"/bin/bash", "-c",
            "sleep 1000 & echo $! >> '" + f + "'; setsid sleep 1000 & echo $! >> '" + f +
                "'; sh -c 'setsid sleep 1000 & echo $! >> \"$0\"' '" + f + "'; " + tail};
  o.in = o.out = o.err = Stdio::null;
  return spawn(o);
}

void stop_tree(ProcessTree& t) {
  t.begin_stop();
  for (int sig : {SIGTERM, SIGKILL}) {
    t.signal(sig);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (t.alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (!t.alive()) return;
  }
}

class ProcessTreeFamily : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(become_subreaper()); }
  corvane::testing::TempDir dir_;
};

TEST_F(ProcessTreeFamily, StoppingATreeEndsHelpersInAndOutOfItsGroup) {
  Child root = start_family(dir_.path() / "pids");
  std::vector<int> helpers = wait_for_pids(dir_.path() / "pids", 3);
  ASSERT_EQ(helpers.size(), 3u);
  ProcessTree t(root.pid);
  ASSERT_TRUE(t.alive());
  stop_tree(t);
  EXPECT_FALSE(t.alive());
  ::waitpid(root.pid, nullptr, 0);
  EXPECT_TRUE(all_gone(helpers)) << "a helper outlived its tree";
}

TEST_F(ProcessTreeFamily, HelpersOfARootThatAlreadyEndedAreStoppedAfterwards) {
  Child root = start_family(dir_.path() / "pids", "exit 0");
  ProcessTree t(root.pid);
  std::vector<int> helpers = wait_for_pids(dir_.path() / "pids", 3);
  ASSERT_EQ(helpers.size(), 3u);
  ::waitpid(root.pid, nullptr, 0);  // the root is gone; its group lives on without a leader
  stop_tree(t);
  EXPECT_TRUE(all_gone(helpers)) << "a helper outlived its tree";
}

TEST_F(ProcessTreeFamily, AReleasedTreesLeftoversSurviveAnotherTreesStop) {
  // A block that finished normally may have started a daemon on purpose.
  Child server = start_family(dir_.path() / "server", "wait");
  ProcessTree server_tree(server.pid);
  std::vector<int> server_helpers = wait_for_pids(dir_.path() / "server", 3);
  // Start times count in ticks of 10 ms: one that close to the block's start could be either's.
  std::this_thread::sleep_for(50ms);
  Child block = start_family(dir_.path() / "block", "exit 0");
  auto block_tree = std::make_unique<ProcessTree>(block.pid);
  std::vector<int> block_helpers = wait_for_pids(dir_.path() / "block", 3);
  ::waitpid(block.pid, nullptr, 0);
  block_tree->release();
  block_tree.reset();

  stop_tree(server_tree);
  ::waitpid(server.pid, nullptr, 0);
  EXPECT_TRUE(all_gone(server_helpers));
  // Its group and session are not the server's, and its orphan started while it ran.
  EXPECT_TRUE(
      std::all_of(block_helpers.begin(), block_helpers.end(), corvane::testing::process_running));
  for (int pid : block_helpers) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace corvane::platform
