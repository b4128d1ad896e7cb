#include "handlers/path_resolution.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "test_files.hpp"

namespace corvane::testing {
namespace {

// "{T}" in a case stands for the test's temporary folder.
std::string expand(std::string s, const std::string& t) {
  for (auto pos = s.find("{T}"); pos != std::string::npos; pos = s.find("{T}", pos + t.size()))
    s.replace(pos, 3, t);
  return s;
}

std::vector<std::string> expand(const std::vector<std::string>& v, const std::string& t) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(expand(s, t));
  return out;
}

struct ResolveCase {
  const char* name;
  std::string path;
  std::string root;
  std::vector<std::string> fallbacks;
  std::string expected;
};

class ResolveFilePath : public ::testing::TestWithParam<ResolveCase> {
 protected:
  void SetUp() override {
    for (const char* f : {"projects/myproject/src/notes.txt", "projects/myproject/exists.txt",
                          "other/only_in_other.txt"}) {
      fs::create_directories((dir_.path() / f).parent_path());
      write_bytes(dir_.path() / f, "x");
    }
  }
  TempDir dir_;
};

TEST_P(ResolveFilePath, Resolves) {
  const auto& c = GetParam();
  const std::string t = dir_.path().string();
  HomeOverride home(t);
  std::vector<std::string> fallbacks = expand(c.fallbacks, t);
  const auto fallbacks_before = fallbacks;
  EXPECT_EQ(resolve_file_path(expand(c.path, t), expand(c.root, t), fallbacks),
            expand(c.expected, t));
  EXPECT_EQ(fallbacks, fallbacks_before);
}

const std::string ROOT = "{T}/projects/myproject";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveFilePath,
    ::testing::Values(
        ResolveCase{"path_starting_with_workspace_name_found_through_its_parent",
                    "myproject/src/notes.txt",
                    ROOT,
                    {"{T}/other"},
                    ROOT + "/src/notes.txt"},
        ResolveCase{"root_with_trailing_separator_gives_the_same",
                    "myproject/src/notes.txt",
                    ROOT + "/",
                    {"{T}/other"},
                    ROOT + "/src/notes.txt"},
        ResolveCase{"found_under_a_fallback_root",
                    "only_in_other.txt",
                    ROOT,
                    {"{T}/other"},
                    "{T}/other/only_in_other.txt"},
        ResolveCase{"found_under_root_first_and_normalised",
                    "./src/../exists.txt",
                    ROOT,
                    {"{T}/other"},
                    ROOT + "/exists.txt"},
        ResolveCase{"directory_counts_as_found", "src", ROOT, {"{T}/other"}, ROOT + "/src"},
        ResolveCase{"missing_everywhere_joins_the_root",
                    "new/dir/file.txt",
                    ROOT,
                    {"{T}/other"},
                    ROOT + "/new/dir/file.txt"},
        ResolveCase{"no_fallbacks_no_existence_test",
                    "only_in_other.txt",
                    ROOT,
                    {},
                    ROOT + "/only_in_other.txt"},
        ResolveCase{"no_fallbacks_no_normalisation",
                    "./a/../b.txt",
                    ROOT + "/",
                    {},
                    ROOT + "/./a/../b.txt"},
        ResolveCase{"absolute_existing_with_fallbacks_is_normalised",
                    "{T}/other/../other/only_in_other.txt",
                    "",
                    {"{T}/nowhere"},
                    "{T}/other/only_in_other.txt"},
        ResolveCase{"absolute_missing_stays_unchanged",
                    "{T}/other/../other/missing.txt",
                    ROOT,
                    {"{T}/other"},
                    "{T}/other/../other/missing.txt"},
        ResolveCase{"absolute_without_fallbacks_stays_unchanged",
                    "{T}/other/../other/only_in_other.txt",
                    ROOT,
                    {},
                    "{T}/other/../other/only_in_other.txt"},
        ResolveCase{"relative_without_root_stays_relative", "a/b.txt", "", {}, "a/b.txt"},
        ResolveCase{
            "tilde_expanded", "~/other/only_in_other.txt", "", {}, "{T}/other/only_in_other.txt"},
        ResolveCase{"tilde_expanded_before_the_search",
                    "~/projects/myproject/exists.txt",
                    ROOT,
                    {"{T}/other"},
                    ROOT + "/exists.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindFileInWorkspaces, PrimaryFirstThenWorkspacesInOrder) {
  TempDir dir;
  for (const char* d : {"a", "b", "c"}) {
    fs::create_directories(dir.path() / d);
    write_bytes(dir.path() / d / "f.txt", d);
  }
  const std::string t = dir.path().string();
  EXPECT_EQ(find_file_in_workspaces("f.txt", {t + "/b", t + "/c"}, t + "/a"), t + "/a/f.txt");
  EXPECT_EQ(find_file_in_workspaces("f.txt", {t + "/b", t + "/c"}, ""), t + "/b/f.txt");
  EXPECT_EQ(find_file_in_workspaces("f.txt", {t + "/none", t + "/c"}), t + "/c/f.txt");
  EXPECT_EQ(find_file_in_workspaces("g.txt", {t + "/b", t + "/c"}, t + "/a"), std::nullopt);
  EXPECT_EQ(find_file_in_workspaces(t + "/c/f.txt", {t + "/b"}), t + "/c/f.txt");
}

TEST(FindFileInWorkspaces, FollowsSymbolicLinksButAnswersTheLinkPath) {
  TempDir dir;
  write_bytes(dir.path() / "real.txt", "x");
  fs::create_symlink(dir.path() / "real.txt", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "gone.txt", dir.path() / "dangling.txt");
  EXPECT_EQ(find_file_in_workspaces("link.txt", {dir.path().string()}),
            (dir / "link.txt").string());
  EXPECT_EQ(find_file_in_workspaces("dangling.txt", {dir.path().string()}), std::nullopt);
}

struct ParentCase {
  std::string path;
  std::string root;
  std::vector<std::string> fallbacks;
  std::optional<std::string> expected;
};

TEST(GetParentDirectoryIfNeeded, AnswersTheParentOfAWorkspaceNamedByThePath) {
  const std::vector<ParentCase> cases = {
      {"myproject/src/a.txt", "/h/p/myproject", {}, "/h/p"},
      {"myproject", "/h/p/myproject/", {}, "/h/p"},
      {"myproject/a", "/h/p/myproject//", {"/h/q/other"}, "/h/p"},
      {"other/a.txt", "/h/p/myproject", {"", "/h/q/other"}, "/h/q"},
      {"other/a.txt", "", {"/h/q/other"}, "/h/q"},
      {"myprojectX/a.txt", "/h/p/myproject", {}, std::nullopt},
      {"src/myproject/a.txt", "/h/p/myproject", {}, std::nullopt},
      {"/h/p/myproject/a.txt", "/h/p/myproject", {}, std::nullopt},
      {"myproject/a.txt", "myproject", {}, std::nullopt},  // no parent to add
      {"proj/a.txt", "/proj", {}, "/"},
      {"a.txt", "", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_parent_directory_if_needed(c.path, c.root, c.fallbacks), c.expected)
        << c.path << " under " << c.root;
}

}  // namespace
}  // namespace corvane::testing
