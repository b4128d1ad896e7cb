#include "workspace/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "support/run_to_completion.hpp"
#include "temp_tree.hpp"

namespace corvane::testing {
namespace {

using Paths = std::set<std::string>;

Paths as_set(const std::vector<std::string>& v) { return Paths(v.begin(), v.end()); }

// Every path relative to `root`, to keep expectations short.
Paths relative(const std::vector<std::string>& v, const std::string& root) {
  Paths out;
  for (const auto& p : v) out.insert(p.substr(root.size() + 1));
  return out;
}

class Scan : public ::testing::Test {
 protected:
  ScanResult scan(const std::string& top = {}) {
    ScanResult r = get_filtered_files_and_folders(top.empty() ? t.root() : top);
    // Each path is reported once, in one collection.
    Paths all;
    for (const auto* v : {&r.project_files, &r.filtered_files, &r.filtered_folders})
      for (const auto& p : *v) EXPECT_TRUE(all.insert(p).second) << "reported twice: " << p;
    return r;
  }
  Paths project(const ScanResult& r) { return relative(r.project_files, t.root()); }
  Paths files(const ScanResult& r) { return relative(r.filtered_files, t.root()); }
  Paths folders(const ScanResult& r) { return relative(r.filtered_folders, t.root()); }
  TempTree t;
};

TEST_F(Scan, SortsEveryKindOfEntry) {
  t.write(".gitignore", "debug.log\nignored_dir\nbuild_out/\n");
  t.write(".quernignore", "*.tmp\n");
  t.write("error.log");
  t.write("debug.log");
  t.write("secret.txt");
  t.write("README");
  t.write("photo.PNG");
  t.write("data.parquet");
  t.write("LICENSE");
  t.write("Makefile");
  t.write("main.py");
  t.write("x.tmp");
  t.write(".env");
  t.write("node_modules/x.js");
  t.write("src/build/out.o");  // a folder named build below the top is skipped
  t.write("src/app.ts");
  t.write("ignored_dir/a.py");
  t.write("build_out/a.py");  // "dir/" lets the walk in; everything below it is filtered
  t.write("build_out/deep/b.py");
  t.write(".git/config");

  auto r = scan();
  EXPECT_EQ(project(r), (Paths{".gitignore", "error.log", "secret.txt", "LICENSE", "Makefile",
                               "main.py", ".env", "src/app.ts"}));
  EXPECT_EQ(files(r), (Paths{".quernignore", "debug.log", "README", "photo.PNG", "data.parquet",
                             "x.tmp", "build_out/a.py"}));
  EXPECT_EQ(folders(r),
            (Paths{"node_modules", "src/build", "ignored_dir", ".git", "build_out/deep"}));
}

TEST_F(Scan, TopFolderNamedLikeAFilteredFolderIsScanned) {
  t.write("build/a.py");
  t.write("build/build/b.py");
  auto r = scan(t.path("build"));
  EXPECT_EQ(as_set(r.project_files), (Paths{t.path("build/a.py")}));
  EXPECT_EQ(as_set(r.filtered_folders), (Paths{t.path("build/build")}));
}

TEST_F(Scan, IgnoreRulesFollowTheFolders) {
  t.write(".gitignore", "*.log\n/top_only.py\n");
  t.write("sub/.gitignore", "!keep.log\n/data\n");
  t.write(".quernignore", "!mine.log\n");
  t.write("sub/keep.log");  // a sub-folder cannot undo the root
  t.write("mine.log");      // the other ignore file of the same folder can
  t.write("top_only.py");
  t.write("sub/top_only.py");
  t.write("sub/data/a.py");
  t.write("data/a.py");
  auto r = scan();
  EXPECT_EQ(project(r),
            (Paths{".gitignore", "sub/.gitignore", "mine.log", "sub/top_only.py", "data/a.py"}));
  EXPECT_EQ(files(r), (Paths{".quernignore", "sub/keep.log", "top_only.py"}));
  EXPECT_EQ(folders(r), (Paths{"sub/data"}));
}

TEST_F(Scan, WalksDepthFirstWithEachFolderBeforeItsSubFolders) {
  for (const char* f : {"a.py", "x/a.py", "x/y/a.py", "x/y/z/a.py", "x/w/a.py", "v/a.py",
                        "v/u/a.py", "x/b.py", "x/y/b.py"})
    t.write(f);
  auto r = scan();
  const auto& order = r.project_files;
  ASSERT_EQ(order.size(), 9u);
  auto folder_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  auto below = [](const std::string& p, const std::string& folder) {
    return p.starts_with(folder + "/");
  };
  // A folder's own files come before anything below it, and each sub-tree is one run.
  for (std::size_t i = 0; i < order.size(); ++i)
    for (std::size_t j = 0; j < order.size(); ++j)
      if (below(folder_of(order[j]), folder_of(order[i]))) {
        EXPECT_LT(i, j) << order[i] << " after " << order[j];
      }
  for (const std::string folder : {"x", "x/y", "v"}) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (below(order[i], t.path(folder))) at.push_back(i);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.back() - at.front() + 1, at.size()) << folder;
  }
}

TEST_F(Scan, FollowsFolderLinksAndCutsCycles) {
  t.write("elsewhere/lib.py");
  t.write("ws/sub/a.py");
  t.link(t.path("elsewhere"), "ws/linked");  // followed, reported under its own name
  t.link("..", "ws/sub/up");                 // back to an ancestor: not entered, not reported
  t.link(".", "ws/sub/self");
  t.link("a.py", "ws/sub/file_link.py");  // a link to a file is a file
  t.link("missing", "ws/sub/broken.py");  // so is a broken link
  auto r = get_filtered_files_and_folders(t.path("ws"));
  EXPECT_EQ(as_set(r.project_files),
            (Paths{t.path("ws/sub/a.py"), t.path("ws/linked/lib.py"), t.path("ws/sub/file_link.py"),
                   t.path("ws/sub/broken.py")}));
  EXPECT_TRUE(r.filtered_files.empty());
  EXPECT_TRUE(r.filtered_folders.empty());
}

// With the access test, what a link takes out of the allowed folders is neither entered nor
// reported; links that stay inside are followed as before.
TEST_F(Scan, InsideLeavesOutWhatLinksTakeElsewhere) {
  t.write("elsewhere/lib.py");
  t.write("elsewhere/node_modules/x.js");
  t.write("elsewhere/secret.py");
  t.write("ws/sub/a.py");
  t.write("other_ws/b.py");
  t.link(t.path("elsewhere"), "ws/linked");
  t.link(t.path("elsewhere/node_modules"), "ws/node_modules");
  t.link(t.path("elsewhere/secret.py"), "ws/peek.py");
  t.link(t.path("elsewhere/gone.py"), "ws/dangling.py");  // would create a file outside
  t.link(t.path("other_ws"), "ws/other");                 // another allowed folder
  t.link("sub/a.py", "ws/alias.py");
  ScanOptions options;
  options.inside = {t.path("ws"), t.path("other_ws")};
  auto r = get_filtered_files_and_folders(t.path("ws"), options);
  EXPECT_EQ(as_set(r.project_files),
            (Paths{t.path("ws/sub/a.py"), t.path("ws/alias.py"), t.path("ws/other/b.py")}));
  EXPECT_TRUE(r.filtered_files.empty());
  EXPECT_TRUE(r.filtered_folders.empty());

  // Without it, the walk follows them all.
  auto all = get_filtered_files_and_folders(t.path("ws"));
  EXPECT_EQ(all.project_files.size(), 7u);
  EXPECT_EQ(as_set(all.filtered_folders),
            (Paths{t.path("ws/node_modules"), t.path("ws/linked/node_modules")}));
}

TEST_F(Scan, TopPathAsGivenShapesTheReportedPaths) {
  t.write(".gitignore", "skip.py\n");
  t.write("sub/skip.py");
  t.write("sub/b.py");
  ScopedCwd cwd(t.root());
  auto dot = get_filtered_files_and_folders(".");
  EXPECT_EQ(as_set(dot.project_files), (Paths{"./.gitignore", "./sub/b.py"}));
  EXPECT_EQ(as_set(dot.filtered_files), (Paths{"./sub/skip.py"}));
  auto sub = get_filtered_files_and_folders("sub");
  EXPECT_EQ(as_set(sub.project_files), (Paths{"sub/b.py", "sub/skip.py"}));
  // A trailing separator changes nothing but the text: the root's rules still reach below it.
  ScopedCwd up(std::filesystem::path(t.root()).parent_path());
  std::string top = std::filesystem::path(t.root()).filename().string() + "/";
  auto slash = get_filtered_files_and_folders(top);
  EXPECT_EQ(as_set(slash.filtered_files), (Paths{top + "sub/skip.py"}));
}

TEST_F(Scan, MissingTopOrFileTopGivesNothing) {
  t.write("file.py");
  for (const auto& top : {t.path("missing"), t.path("file.py"), std::string()}) {
    auto r = get_filtered_files_and_folders(top);
    EXPECT_TRUE(r.project_files.empty() && r.filtered_files.empty() && r.filtered_folders.empty())
        << top;
  }
}

TEST_F(Scan, UnreadableFoldersAreSkipped) {
  if (running_as_root()) GTEST_SKIP() << "permissions do not apply to root";
  t.write("open/a.py");
  t.write("closed/b.py");
  ::chmod(t.path("closed").c_str(), 0);
  auto r = scan();
  EXPECT_EQ(project(r), (Paths{"open/a.py"}));
  EXPECT_TRUE(r.filtered_folders.empty());
}

TEST_F(Scan, DeepTreesKeepTheirIgnoreRules) {
  // Deeper than the walk keeps folders open, with rules at several depths.
  std::string rel;
  for (int i = 0; i < 70; ++i) {
    if (!rel.empty()) rel += '/';
    rel += 'd';
    rel += std::to_string(i);
    t.write(rel + "/f.py");
    if (i == 10) t.write(rel + "/.gitignore", "skip*\n");
    if (i == 60) t.write(rel + "/skip.py");
  }
  t.write(rel + "/deepest.py");
  auto r = scan();
  EXPECT_EQ(r.project_files.size(), 72u);  // 70 f.py, deepest.py and the .gitignore
  EXPECT_EQ(files(r).size(), 1u);
  EXPECT_TRUE(files(r).begin()->ends_with("/d60/skip.py"));
  EXPECT_TRUE(project(r).contains(rel + "/deepest.py"));
}

TEST_F(Scan, StopsWhenAsked) {
  t.write("a.py");
  t.write("sub/b.py");
  std::atomic<bool> stop{true};
  auto r = get_filtered_files_and_folders(t.root(), stop);
  EXPECT_EQ(project(r), (Paths{"a.py"}));  // the top folder only
}

TEST_F(Scan, RunsOnAWorkerAndResumesOnTheCaller) {
  t.write("a.py");
  t.write("node_modules/x.js");
  t.write("sub/c.bin");
  auto caller = std::this_thread::get_id();
  std::thread::id resumed;
  auto r = testing::run_to_completion([&]() -> Task<ScanResult> {
    auto found = co_await scan_async(t.root());
    resumed = std::this_thread::get_id();
    co_return found;
  }());
  EXPECT_EQ(resumed, caller);
  auto direct = get_filtered_files_and_folders(t.root());
  EXPECT_EQ(r.project_files, direct.project_files);
  EXPECT_EQ(as_set(r.filtered_files), as_set(direct.filtered_files));
  EXPECT_EQ(as_set(r.filtered_folders), as_set(direct.filtered_folders));
}

}  // namespace
}  // namespace corvane::testing
