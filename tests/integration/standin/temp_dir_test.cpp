#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, WritesNestedFilesAndRemovesEverythingAfterwards) {
  fs::path root;
  {
    TempDir dir;
    root = dir.path();
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(root.is_absolute());
    EXPECT_EQ(dir.write("a/b/c.txt", std::string("x\0y", 3)), root / "a/b/c.txt");
    EXPECT_EQ(dir.read("a/b/c.txt"), std::string("x\0y", 3));
    dir.write("a/b/c.txt", "shorter");
    EXPECT_EQ(dir.read("a/b/c.txt"), "shorter");
    // A folder the test left without permissions must not survive either.
    dir.write("locked/inner/file", "data");
    fs::permissions(dir / "locked/inner", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(dir.read("missing"), std::runtime_error);

    TempDir other;
    EXPECT_NE(other.path(), root);
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace corvane::testing
