#include "workspace/workspace_rules.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "temp_tree.hpp"
#include "workspace/scan.hpp"

namespace corvane::testing {
namespace {

using Verdict = WorkspaceRules::Verdict;

const char* name_of(Verdict v) {
  switch (v) {
    case Verdict::project:
      return "project";
    case Verdict::filtered:
      return "filtered";
    case Verdict::pruned:
      return "pruned";
  }
  return "?";
}

// A workspace with every kind of rule: ignore files at two levels, both ignore files of one
// folder, anchored and folder-only lines, filtered folder names.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("ws/.gitignore", ".env\nsecrets/\n*.log\n/top_only.py\ndist\n");
    t.write("ws/.quernignore", "!mine.log\n");
    t.write("ws/sub/.gitignore", "!keep.log\n/data\n");
    t.write("ws/.env", "KEY=1");
    t.write("ws/.env.example");
    t.write("ws/main.py");
    t.write("ws/README");
    t.write("ws/photo.PNG");
    t.write("ws/error.log");
    t.write("ws/mine.log");
    t.write("ws/secret.txt");
    t.write("ws/top_only.py");
    t.write("ws/secrets/key.py");
    t.write("ws/secrets/deep/token.py");
    t.write("ws/dist/bundle.js");
    t.write("ws/sub/top_only.py");
    t.write("ws/sub/keep.log");
    t.write("ws/sub/data/a.py");
    t.write("ws/data/a.py");
    t.write("ws/node_modules/x.js");
    t.write("ws/src/build/out.c");
    t.write("ws/src/app.ts");
  }

  WorkspaceRules rules_of_scan(ScanResult* out = nullptr) {
    ScanResult scan = get_filtered_files_and_folders(ws);
    WorkspaceRules rules(ws, scan.ignore_files);
    if (out) *out = std::move(scan);
    return rules;
  }

  TempTree t;
  std::string ws = t.path("ws");
};

// Whatever the scan reports, the rules judge the same way; what lies below a folder the walk did
// not enter is pruned.
TEST_F(Rules, AgreeWithTheScanOnEveryPath) {
  ScanResult scan;
  WorkspaceRules rules = rules_of_scan(&scan);
  for (const auto& p : scan.project_files)
    EXPECT_EQ(name_of(rules.classify(p)), std::string("project")) << p;
  for (const auto& p : scan.filtered_files)
    EXPECT_EQ(name_of(rules.classify(p)), std::string("filtered")) << p;
  for (const auto& folder : scan.filtered_folders) {
    EXPECT_TRUE(rules.prunes(folder)) << folder;
    EXPECT_EQ(name_of(rules.classify(folder + "/new.py")), std::string("pruned")) << folder;
  }
  for (const char* rel :
       {"node_modules/x.js", "src/build/out.c", "sub/data/a.py", "dist/bundle.js"})
    EXPECT_EQ(name_of(rules.classify(ws + "/" + rel)), std::string("pruned")) << rel;
  EXPECT_FALSE(rules.prunes(ws));
  EXPECT_FALSE(rules.prunes(ws + "/secrets"));  // "secrets/" lets the walk in
  EXPECT_FALSE(rules.prunes(ws + "/sub"));
}

struct NewFile {
  const char* rel;  // below the workspace; need not exist
  Verdict verdict;
};
void PrintTo(const NewFile& c, std::ostream* os) { *os << c.rel; }

class RulesForNewFiles : public Rules, public ::testing::WithParamInterface<NewFile> {};

// Files that appear or change after the scan are judged by the scan's rules.
TEST_P(RulesForNewFiles, AreJudgedAsTheScanWouldJudgeThem) {
  EXPECT_EQ(name_of(rules_of_scan().classify(ws + "/" + GetParam().rel)),
            std::string(name_of(GetParam().verdict)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RulesForNewFiles,
    ::testing::Values(
        NewFile{".env", Verdict::filtered}, NewFile{"src/.env", Verdict::filtered},
        NewFile{"secrets/new.py", Verdict::filtered},
        NewFile{"secrets/a/b/c.py", Verdict::pruned},  // "secrets/a" is ignored
        NewFile{"app/secrets/x.py", Verdict::filtered}, NewFile{"other.log", Verdict::filtered},
        NewFile{"mine.log", Verdict::project}, NewFile{"sub/keep.log", Verdict::filtered},
        NewFile{"top_only.py", Verdict::filtered}, NewFile{"sub/top_only.py", Verdict::project},
        NewFile{"data/b.py", Verdict::project}, NewFile{"sub/data/b.py", Verdict::pruned},
        NewFile{"dist/new.js", Verdict::pruned}, NewFile{"lib/dist/new.js", Verdict::pruned},
        NewFile{"node_modules/a/b.js", Verdict::pruned},
        NewFile{"lib/node_modules/b.js", Verdict::pruned}, NewFile{".git/HEAD", Verdict::pruned},
        NewFile{"image.png", Verdict::filtered}, NewFile{"notes", Verdict::filtered},
        NewFile{"Makefile", Verdict::project}, NewFile{"deep/er/main.RS", Verdict::project},
        NewFile{"deep/er/main.xyz", Verdict::filtered}, NewFile{"secret.txt", Verdict::project},
        NewFile{"../outside.py", Verdict::pruned}, NewFile{"sub/../x.py", Verdict::pruned}),
    [](const auto& info) {
      std::string name = info.param.rel;
      for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(Rules, WithoutIgnoreFilesOnlyNamesDecide) {
  WorkspaceRules rules(ws);
  EXPECT_EQ(rules.classify(ws + "/.env"), Verdict::project);
  EXPECT_EQ(rules.classify(ws + "/secrets/new.py"), Verdict::project);
  EXPECT_EQ(rules.classify(ws + "/build/new.py"), Verdict::pruned);
  EXPECT_EQ(rules.classify(t.path("elsewhere/a.py")), Verdict::pruned);
  EXPECT_EQ(rules.classify(ws), Verdict::pruned);
}

TEST_F(Rules, TheFileSystemRootHoldsEverythingBelowIt) {
  WorkspaceRules rules("/");
  EXPECT_EQ(rules.classify("/a.py"), Verdict::project);
  EXPECT_EQ(rules.classify("/srv/node_modules/a.js"), Verdict::pruned);
  EXPECT_FALSE(rules.prunes("/srv"));
}

}  // namespace
}  // namespace corvane::testing
