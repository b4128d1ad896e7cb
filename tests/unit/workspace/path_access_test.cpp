#include "workspace/path_access.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace corvane::testing {
namespace {

// Workspace "ws" with a look-alike neighbour "ws2", a folder "outside", links that stay inside,
// links that lead out (also one whose target does not exist yet), a link to the workspace itself
// and a pair of links pointing at each other.
class PathAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("ws/src/a.c");
    t.write("ws2/a.c");
    t.write("outside/secret");
    t.link(t.path("outside"), "ws/escape");
    t.link("../../outside/new.txt", "ws/sub/dangling");
    t.link("src", "ws/inner");
    t.link(t.path("ws/src"), "ws/absolute_inner");
    t.link(t.path("ws"), "ws-link");
    t.link("loop2", "ws/loop1");
    t.link("loop1", "ws/loop2");
  }
  std::string p(const std::string& rel) const { return t.path(rel); }
  TempTree t;
};

TEST_F(PathAccess, WithinOneWorkspace) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<std::string> ws = {p("ws")};
  for (const auto& c : {
           Case{p("ws"), true},
           Case{p("ws") + "/", true},
           Case{p("ws/src/a.c"), true},
           Case{p("ws/not/yet/there.txt"), true},
           Case{p("ws/src/../src/a.c"), true},
           Case{p("ws/inner/a.c"), true},
           Case{p("ws/absolute_inner/a.c"), true},
           Case{p("ws2/a.c"), false},  // a prefix as text, not a folder inside
           Case{p("ws2"), false},
           Case{p(""), false},
           Case{p("ws/../outside/secret"), false},
           Case{p("ws/escape/secret"), false},  // link leading out
           Case{p("ws/escape"), false},
           Case{p("ws/escape/new.txt"), false},
           Case{p("ws/sub/dangling"), false},       // would create a file outside
           Case{p("ws/escape/../src/a.c"), false},  // ".." after the link climbs from its target
           Case{p("ws/loop1/x"), false},            // links that never end
           Case{p("ws/src/a.c") + std::string("\0/../../x", 9), false},
           Case{"relative/elsewhere", false},
       })
    EXPECT_EQ(is_path_allowed(c.path, ws), c.allowed) << c.path;
}

TEST_F(PathAccess, WorkspaceReachedThroughALink) {
  const std::vector<std::string> ws = {p("ws-link")};
  EXPECT_TRUE(is_path_allowed(p("ws-link/src/a.c"), ws));
  EXPECT_TRUE(is_path_allowed(p("ws-link/new.txt"), ws));
  EXPECT_FALSE(is_path_allowed(p("ws-link/escape/secret"), ws));
  // As written it lies outside the configured folder, whatever it resolves to.
  EXPECT_FALSE(is_path_allowed(p("ws/src/a.c"), ws));
}

TEST_F(PathAccess, NoWorkspaceAllowsNothingAndTheRootAllowsEverything) {
  EXPECT_FALSE(is_path_allowed(p("ws/src/a.c"), {}));
  EXPECT_FALSE(is_path_allowed("/", {}));
  const std::vector<std::string> root = {"/"};
  EXPECT_TRUE(is_path_allowed("/", root));
  EXPECT_TRUE(is_path_allowed(p("outside/secret"), root));
  EXPECT_TRUE(is_path_allowed(p("ws/escape/secret"), root));
}

TEST_F(PathAccess, RelativePathsAndWorkspacesUseTheCurrentFolder) {
  ScopedCwd cwd(t.root());
  EXPECT_TRUE(is_path_allowed("ws/src/a.c", {p("ws")}));
  EXPECT_TRUE(is_path_allowed(p("ws/src/a.c"), {"ws"}));
  EXPECT_TRUE(is_path_allowed("./ws/./src", {"ws/"}));
  EXPECT_FALSE(is_path_allowed("ws/../outside/secret", {"ws"}));
  EXPECT_FALSE(is_path_allowed("ws/escape/secret", {"ws"}));
}

TEST_F(PathAccess, ResolvesLinksAsFarAsThePathExists) {
  EXPECT_EQ(resolve_links(p("ws/inner/a.c")), p("ws/src/a.c"));
  EXPECT_EQ(resolve_links(p("ws/escape/none/x")), p("outside/none/x"));
  EXPECT_EQ(resolve_links(p("ws/sub/dangling")), p("outside/new.txt"));
  EXPECT_EQ(resolve_links(p("ws/escape/../ws2")), p("ws2"));
  EXPECT_EQ(resolve_links("/"), "/");
  EXPECT_EQ(resolve_links(p("ws/loop1")), std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
