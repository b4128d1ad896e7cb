#include "workspace/file_filter.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace corvane::testing {
namespace {

// ---- One ignore line: its expression and what it matches (relative to its folder) ----

struct TranslationCase {
  const char* line;
  const char* expression;
  bool negation;
  std::vector<std::string> matches;
  std::vector<std::string> misses;
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheExpressionAndMatchesAsWritten) {
  const auto& c = GetParam();
  auto p = gitignore_to_regex(c.line);
  ASSERT_TRUE(p.has_value()) << c.line;
  EXPECT_EQ(p->expression(), c.expression) << c.line;
  EXPECT_EQ(p->is_negation, c.negation) << c.line;
  // Matched the way the walk matches (paths that are not valid UTF-8 included), with the
  // negation flag set aside so "matches" reads the same for every line.
  GitIgnorePattern plain = *p;
  plain.is_negation = false;
  auto file = make_ignore_file("/ws", {plain});
  for (const auto& path : c.matches)
    EXPECT_TRUE(file->ignores(path)) << c.line << " should match " << path;
  for (const auto& path : c.misses)
    EXPECT_FALSE(file->ignores(path)) << c.line << " should not match " << path;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Translation,
    ::testing::Values(
        TranslationCase{"*.log",
                        R"((^|/)[^/]*\.log(/.*)?$)",
                        false,
                        {"app.log", "sub/app.log", "app.log/x"},
                        {"app.logs"}},
        TranslationCase{
            "build/", "(^|/)build/.*$", false, {"build/x", "a/build/x"}, {"build", "rebuild/x"}},
        TranslationCase{"/dist", "^dist(/.*)?$", false, {"dist", "dist/x"}, {"a/dist"}},
        TranslationCase{"node_modules",
                        "(^|/)node_modules(/.*)?$",
                        false,
                        {"node_modules", "a/node_modules/b"},
                        {"node_modules2"}},
        TranslationCase{
            "**/temp", "(^|/).*/temp(/.*)?$", false, {"a/temp", "a/b/temp/x"}, {"temp"}},
        TranslationCase{"docs/**", "(^|/)docs/.*(/.*)?$", false, {"docs/a", "x/docs/a"}, {"docs"}},
        TranslationCase{"a/**/b", "(^|/)a/.*/b(/.*)?$", false, {"a/x/b", "z/a/x/b"}, {"a/b"}},
        TranslationCase{"src/*.js",
                        R"((^|/)src/[^/]*\.js(/.*)?$)",
                        false,
                        {"src/a.js", "lib/src/a.js"},
                        {"src/x/a.js"}},
        TranslationCase{"?.txt",
                        R"((^|/).\.txt(/.*)?$)",
                        false,
                        {"a.txt", "\xC3\xA9.txt", "\xFF.txt"},
                        {"ab.txt"}},
        TranslationCase{"*", "(^|/)[^/]*$", false, {"a", "a/b", "x\xFF.bin"}, {}},
        TranslationCase{"/*", "^[^/]*$", false, {"a"}, {"a/b"}},
        TranslationCase{"!keep.log", R"((^|/)keep\.log(/.*)?$)", true, {"keep.log"}, {"skeep.log"}},
        // Blanks around the line and after "!" are dropped.
        TranslationCase{"  ! keep.log \t", R"((^|/)keep\.log(/.*)?$)", true, {"a/keep.log"}, {}},
        TranslationCase{"**", ".*", false, {"a", "a/b/c"}, {}},
        TranslationCase{"!**", ".*", true, {"a"}, {}},
        // Every special character is literal, brackets included.
        TranslationCase{R"(a[1].(x)+{y}^$|\)",
                        R"((^|/)a\[1\]\.\(x\)\+\{y\}\^\$\|\\(/.*)?$)",
                        false,
                        {R"(a[1].(x)+{y}^$|\)"},
                        {"a1.(x)+{y}^$|\\", "a[1]x(x)+{y}^$|\\"}},
        // "**/" is replaced first; the stars it leaves become "[^/]*" without touching ".*/".
        TranslationCase{"***/x", "(^|/)[^/]*.*/x(/.*)?$", false, {"a/x", "a/b/x"}, {"x"}},
        TranslationCase{"*.log\r", R"((^|/)[^/]*\.log(/.*)?$)", false, {"x\xFF.log"}, {}}));

TEST(Translation, BlankAndCommentLinesGiveNoPattern) {
  for (const char* line : {"", "   ", "\t", "# comment", "   # indented comment", "#*.log"})
    EXPECT_FALSE(gitignore_to_regex(line).has_value()) << "'" << line << "'";
}

// ---- Several lines of one ignore file: the last match decides ----

struct LastMatchCase {
  const char* text;
  const char* path;  // relative to the ignore file's folder
  bool ignored;
};

class LastMatch : public ::testing::TestWithParam<LastMatchCase> {};

// The one-pass matcher and the pattern-by-pattern rule must agree on every case.
TEST_P(LastMatch, OnePassAgreesWithPatternByPattern) {
  const auto& c = GetParam();
  TempTree t;
  auto patterns = parse_ignore_text(c.text);
  auto file = make_ignore_file(t.root(), patterns);
  EXPECT_EQ(file->ignores(c.path), c.ignored) << c.text << " / " << c.path;
  EXPECT_EQ(is_ignored_by_patterns_in_file(t.path(c.path), patterns, t.root()), c.ignored)
      << c.text << " / " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LastMatch,
    ::testing::Values(
        LastMatchCase{"*.log\n!keep.log\n", "keep.log", false},
        LastMatchCase{"*.log\n!keep.log\n", "other.log", true},
        LastMatchCase{"*.log\n!keep.log\nkeep.log\n", "keep.log", true},
        LastMatchCase{"!keep.log\n*.log\n", "keep.log", true},
        LastMatchCase{"*\n!*.py\n", "a.py", false}, LastMatchCase{"*\n!*.py\n", "a.js", true},
        LastMatchCase{"# only a comment\n\n", "a.js", false},
        LastMatchCase{"\xEF\xBB\xBF*.tmp\r\n!x.tmp\r\n", "y.tmp", true},
        LastMatchCase{"\xEF\xBB\xBF*.tmp\r\n!x.tmp\r\n", "x.tmp", false},
        LastMatchCase{"*.tmp\r!x.tmp", "x.tmp", false}, LastMatchCase{"/data\n", "data", true},
        LastMatchCase{"/data\n", "sub/data", false}, LastMatchCase{"build/\n", "build", false},
        LastMatchCase{"build/\n", "build/x.c", true}));

// ---- Ignore files of several folders, as the walk collects them ----

class AccumulatedPatterns : public ::testing::Test {
 protected:
  bool ignored(const std::string& rel) {
    std::string path = t.path(rel);
    std::string folder = std::filesystem::path(path).parent_path().string();
    return is_ignored_by_patterns(
        path, get_accumulated_ignore_patterns(folder, t.root(), IGNORE_FILES, cache));
  }
  TempTree t;
  GitIgnoreCache cache;
};

TEST_F(AccumulatedPatterns, NegationInTheOtherIgnoreFileOfTheSameFolderApplies) {
  t.write(".gitignore", "*.log\n");
  t.write(".quernignore", "!keep.log\n");
  EXPECT_FALSE(ignored("keep.log"));
  EXPECT_TRUE(ignored("other.log"));
}

TEST_F(AccumulatedPatterns, NegationInASubFolderCannotUndoTheParent) {
  t.write(".gitignore", "*.log\n");
  t.write("sub/.gitignore", "!keep.log\n");
  EXPECT_TRUE(ignored("sub/keep.log"));
}

TEST_F(AccumulatedPatterns, AnchoredLinesAreAnchoredAtTheirOwnFolder) {
  t.write("sub/.gitignore", "/data\n");
  t.mkdir("sub/data");
  t.mkdir("data");
  EXPECT_TRUE(ignored("sub/data"));
  EXPECT_FALSE(ignored("data"));
  EXPECT_FALSE(ignored("sub/deeper/data"));
}

TEST_F(AccumulatedPatterns, ChainRunsFromTheRootDownAndReadsEachFolderOnce) {
  t.write(".gitignore", "a\n");
  t.write("x/.quernignore", "b\n");
  t.mkdir("x/y");  // no ignore file: not in the chain
  auto chain = get_accumulated_ignore_patterns(t.path("x/y"), t.root(), IGNORE_FILES, cache);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->path, t.root());
  EXPECT_EQ(chain[1]->path, t.path("x"));
  EXPECT_EQ(cache.patterns_by_dir.size(), 3u);  // the folder without patterns is cached too

  // Read once: an edit after the first read is not seen by this cache.
  t.write(".gitignore", "changed\n");
  auto again = get_accumulated_ignore_patterns(t.path("x"), t.root(), IGNORE_FILES, cache);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].get(), chain[0].get());

  EXPECT_TRUE(
      get_accumulated_ignore_patterns(t.path(""), t.path("x"), IGNORE_FILES, cache).empty());
}

TEST_F(AccumulatedPatterns, UnreadableOrOddIgnoreFilesContributeNothing) {
  t.mkdir(".gitignore");  // a folder under the name
  t.write(".quernignore", "*.log\n");
  if (!running_as_root()) ::chmod(t.path(".quernignore").c_str(), 0);
  auto file = parse_ignore_files(t.root(), IGNORE_FILES, cache);
  EXPECT_EQ(file->patterns.size(), running_as_root() ? 1u : 0u);
}

// ---- Names ----

TEST(Names, FileExtension) {
  struct Case {
    const char* name;
    const char* extension;
  };
  for (auto c : {Case{".env", "env"}, Case{"a.tar.gz", "gz"}, Case{"Makefile", ""},
                 Case{"name.", ""}, Case{"Photo.PNG", "png"}, Case{"a.b.Rmd", "rmd"}})
    EXPECT_EQ(get_file_extension(c.name), c.extension) << c.name;
}

TEST(Names, ProjectFile) {
  struct Case {
    const char* name;
    bool project;
  };
  for (auto c : {Case{"package.json", true}, Case{"Makefile", true}, Case{"main.py", true},
                 Case{"x.R", true}, Case{"x.Rmd", true}, Case{"photo.png", false},
                 Case{"README", false}, Case{"requirements", true}, Case{"a.", false},
                 Case{"main.PY", false}, Case{".gitignore", true}, Case{".quernignore", false}}) {
    EXPECT_EQ(is_project_file(c.name, PROJECT_FILES, FILE_EXTENSIONS), c.project) << c.name;
    EXPECT_EQ(is_project_file(c.name), c.project) << c.name;
  }
}

TEST(Names, IgnoreFileEndings) {
  struct Case {
    const char* path;
    bool ignored;
  };
  const std::array<std::string_view, 3> endings = {".log", "dir/x.txt", "Manifest.toml"};
  for (auto c :
       {Case{"a/b/app.log", true}, Case{"a/b/app.logs", false}, Case{"top/dir/x.txt", true},
        Case{"top/otherdir/x.txt", true}, Case{"top/x.txt", false}, Case{"a.log/readme", false},
        Case{"p/Manifest.toml", true}, Case{"p/manifest.toml", false}})
    EXPECT_EQ(ignore_file(c.path, endings), c.ignored) << c.path;
}

TEST(Names, TablesKeepTheirEntries) {
  EXPECT_TRUE(is_filtered_folder_name("node_modules"));
  EXPECT_FALSE(is_filtered_folder_name("Build"));  // case matters
  EXPECT_TRUE(is_project_extension("xlsx"));
  EXPECT_TRUE(is_nonverbose_extension("xlsx"));
  ASSERT_NE(find_comment_syntax(".xml"), nullptr);
  EXPECT_EQ(find_comment_syntax(".xml")->opener, "<!--");
  EXPECT_EQ(find_comment_syntax(".xml")->closer, "-->");
  EXPECT_EQ(find_comment_syntax(".py")->closer, "");
  EXPECT_EQ(find_comment_syntax(".md"), nullptr);
}

}  // namespace
}  // namespace corvane::testing
