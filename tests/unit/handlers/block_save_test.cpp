#include "handlers/block_save.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "core/text.hpp"
#include "fakes/fake_session.hpp"
#include "handlers/file_replace.hpp"
#include "handlers/office_document.hpp"
#include "state/edge_config.hpp"
#include "test_files.hpp"

namespace corvane::testing {
namespace {

// Every file under `root` (links not followed) with its content; links as "-> target".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      files[rel] = read_bytes(it->path());
    else
      files[rel + "/"] = "";
  }
  return files;
}

class BlockSave : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    fs::create_directories(outside_);
    config_ = &session_.use_edge_config(Json{{"workspacepaths", Json::array({ws_.string()})}});
  }

  // Runs one save and answers the one reply's payload.
  Json save(const Json& payload) {
    session_.sent.clear();
    run_handler(handle_block_save(payload, session_));
    EXPECT_EQ(session_.sent.size(), 1u);
    if (session_.sent.empty()) return Json::object();
    EXPECT_EQ(session_.sent[0]["type"], "block:save_result");
    return session_.sent[0]["payload"];
  }

  Json request(const std::string& filepath, const Json& content) {
    Json p = {
        {"blockId", "b1"}, {"todoId", "t1"}, {"filepath", filepath}, {"rootPath", ws_.string()}};
    if (!content.is_discarded()) p["content"] = content;
    p["requestId"] = "r1";
    return p;
  }

  TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  fs::path outside_ = dir_.path() / "outside";
  EdgeConfig* config_ = nullptr;
  FakeSession session_;
};

TEST_F(BlockSave, CreatesATextFileAndItsMissingFoldersUnderTheRoot) {
  Json reply = save(request("new/dir/notes.txt", "line 1\nline 2\n"));
  EXPECT_EQ(
      reply,
      (Json{{"blockId", "b1"}, {"todoId", "t1"}, {"result", "SUCCESS"}, {"requestId", "r1"}}));
  EXPECT_EQ(read_bytes(ws_ / "new/dir/notes.txt"), "line 1\nline 2\n");
  EXPECT_EQ(tree(ws_).size(), 3u);  // two folders and the file, no temporary left
}

TEST_F(BlockSave, ReplacesAnExistingFileKeepingItsPermissionBits) {
  write_bytes(ws_ / "run.sh", "echo old\n");
  fs::permissions(ws_ / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  Json reply = save(request("run.sh", "echo new\n"));
  EXPECT_EQ(reply["result"], "SUCCESS");
  EXPECT_EQ(read_bytes(ws_ / "run.sh"), "echo new\n");
  EXPECT_EQ(fs::status(ws_ / "run.sh").permissions(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(entries_of(ws_), std::vector<std::string>{"run.sh"});
}

TEST_F(BlockSave, WritesThroughALinkInsideTheWorkspace) {
  write_bytes(ws_ / "real.txt", "old");
  fs::create_symlink("real.txt", ws_ / "alias.txt");
  EXPECT_EQ(save(request("alias.txt", "new"))["result"], "SUCCESS");
  EXPECT_TRUE(fs::is_symlink(ws_ / "alias.txt"));
  EXPECT_EQ(read_bytes(ws_ / "real.txt"), "new");
}

TEST_F(BlockSave, EditsAnExistingWordDocument) {
  auto doc = copy_office_fixture("notes.docx", ws_);
  std::string text = extract_docx_content(doc.string());
  auto at = text.find("Apples");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "Lemons");
  EXPECT_EQ(save(request("notes.docx", text))["result"], "SUCCESS");
  EXPECT_NE(extract_docx_content(doc.string()).find("Lemons"), std::string::npos);
}

struct RefusedCase {
  const char* name;
  std::function<void(const fs::path& ws, const fs::path& outside)> prepare;
  std::function<Json(const fs::path& ws, const fs::path& outside)> payload;
  std::string error_start;  // "{ws}" and "{outside}" stand for the folders
};

std::string expand_dirs(std::string s, const fs::path& ws, const fs::path& outside) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{ws}", ws.string()},
                            std::pair<std::string, std::string>{"{outside}", outside.string()}})
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
      s.replace(pos, key.size(), value);
  return s;
}

Json save_payload(const std::string& filepath, const fs::path& ws, const Json& content) {
  Json p = {{"blockId", "b1"}, {"todoId", "t1"}, {"filepath", filepath}, {"rootPath", ws.string()}};
  if (!content.is_discarded()) p["content"] = content;
  return p;
}

const std::string NO_PERMISSION =
    "ERROR: No permission to save file to the given path\n\nStacktrace:\n";

class BlockSaveRefuses : public BlockSave, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BlockSaveRefuses, AndWritesNothing) {
  const auto& c = GetParam();
  write_bytes(ws_ / "keep.txt", "precious");
  write_bytes(outside_ / "victim.txt", "untouched");
  if (c.prepare) c.prepare(ws_, outside_);
  auto before = tree(dir_.path());
  Json reply = save(c.payload(ws_, outside_));
  std::string result = reply.value("result", "");
  EXPECT_TRUE(starts_with(result, expand_dirs(c.error_start, ws_, outside_))) << result;
  EXPECT_NE(result.find("\n\nStacktrace:\n"), std::string::npos);
  EXPECT_EQ(reply["blockId"], "b1");
  EXPECT_EQ(tree(dir_.path()), before);
}

const Json NO_CONTENT = Json(Json::value_t::discarded);

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSaveRefuses,
    ::testing::Values(
        RefusedCase{"absolute_path_outside", nullptr,
                    [](auto& ws, auto& out) {
                      return save_payload((out / "victim.txt").string(), ws, "x");
                    },
                    NO_PERMISSION},
        RefusedCase{"dot_dot_out_of_the_root", nullptr,
                    [](auto& ws, auto&) { return save_payload("../outside/victim.txt", ws, "x"); },
                    NO_PERMISSION},
        RefusedCase{"new_file_through_dot_dot", nullptr,
                    [](auto& ws, auto&) { return save_payload("../outside/new.txt", ws, "x"); },
                    NO_PERMISSION},
        RefusedCase{"link_inside_pointing_out",
                    [](auto& ws, auto& out) { fs::create_directory_symlink(out, ws / "escape"); },
                    [](auto& ws, auto&) { return save_payload("escape/victim.txt", ws, "x"); },
                    NO_PERMISSION},
        RefusedCase{
            "file_link_inside_pointing_out",
            [](auto& ws, auto& out) { fs::create_symlink(out / "victim.txt", ws / "v.txt"); },
            [](auto& ws, auto&) { return save_payload("v.txt", ws, "x"); }, NO_PERMISSION},
        RefusedCase{"content_absent", nullptr,
                    [](auto& ws, auto&) { return save_payload("keep.txt", ws, NO_CONTENT); },
                    "ERROR: No content to save"},
        RefusedCase{"content_null", nullptr,
                    [](auto& ws, auto&) { return save_payload("keep.txt", ws, nullptr); },
                    "ERROR: No content to save"},
        RefusedCase{"content_not_text", nullptr,
                    [](auto& ws, auto&) { return save_payload("keep.txt", ws, Json::array()); },
                    "ERROR: 'content' must be text, got []\n\nStacktrace:\n"},
        RefusedCase{"filepath_absent", nullptr,
                    [](auto& ws, auto&) {
                      Json p = save_payload("x", ws, "x");
                      p.erase("filepath");
                      return p;
                    },
                    "ERROR: No file path given"},
        RefusedCase{
            "missing_docx_in_capitals", nullptr,
            [](auto& ws, auto&) { return save_payload("report.DOCX", ws, "<w:document/>"); },
            "ERROR: DOCX file does not exist: {ws}/report.DOCX. Cannot create new DOCX files, "
            "only modify existing ones.\n\nStacktrace:\n"},
        RefusedCase{
            "missing_xlsx", nullptr,
            [](auto& ws, auto&) { return save_payload("book.xlsx", ws, "=== FILE: a ===\n<a/>"); },
            "ERROR: Excel file does not exist: {ws}/book.xlsx. Cannot create new Excel "
            "files, only modify existing ones.\n\nStacktrace:\n"},
        RefusedCase{"target_is_a_folder",
                    [](auto& ws, auto&) { fs::create_directory(ws / "folder"); },
                    [](auto& ws, auto&) { return save_payload("folder", ws, "x"); }, "ERROR: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockSave, NoWorkspaceAllowsNothing) {
  config_->config->set_item("workspacepaths", Json::array());
  Json reply = save(request("a.txt", "x"));
  EXPECT_TRUE(starts_with(reply.value("result", ""), NO_PERMISSION));
  EXPECT_FALSE(fs::exists(ws_ / "a.txt"));
}

TEST_F(BlockSave, FailureAtAnyStepLeavesTheFileIntact) {
  write_bytes(ws_ / "data.csv", "a,b\n1,2\n");
  for (int fail_at = 0;; ++fail_at) {
    ASSERT_LT(fail_at, 50);
    int step = 0;
    Json reply;
    {
      ScopedSaveStepHook fail_at_step([&](std::string_view) {
        if (step++ == fail_at) throw std::runtime_error("injected failure");
      });
      reply = save(request("data.csv", "a,b\n3,4\n"));
    }
    EXPECT_EQ(entries_of(ws_), std::vector<std::string>{"data.csv"});
    if (reply["result"] == "SUCCESS") {
      EXPECT_EQ(read_bytes(ws_ / "data.csv"), "a,b\n3,4\n");
      EXPECT_GT(fail_at, 2);
      break;
    }
    EXPECT_TRUE(starts_with(reply["result"].get<std::string>(), "ERROR: injected failure"));
    ASSERT_EQ(read_bytes(ws_ / "data.csv"), "a,b\n1,2\n");
  }
}

// --- saving like a careful editor ---

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST_F(BlockSave, AFileWithOtherHardLinksIsWrittenInPlaceSoEveryNameSeesTheSave) {
  write_bytes(ws_ / "shared.txt", "old");
  fs::create_hard_link(ws_ / "shared.txt", outside_ / "other-name.txt");
  const ino_t before = inode_of(ws_ / "shared.txt");
  EXPECT_EQ(save(request("shared.txt", "new content"))["result"], "SUCCESS");
  EXPECT_EQ(read_bytes(ws_ / "shared.txt"), "new content");
  EXPECT_EQ(read_bytes(outside_ / "other-name.txt"), "new content");
  EXPECT_EQ(inode_of(ws_ / "shared.txt"), before);
  EXPECT_EQ(entries_of(ws_), std::vector<std::string>{"shared.txt"});
}

TEST_F(BlockSave, ExtendedAttributesSurviveTheSave) {
  write_bytes(ws_ / "notes.md", "old");
  const std::string file = (ws_ / "notes.md").string();
  if (::setxattr(file.c_str(), "user.origin", "laptop", 6, 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  EXPECT_EQ(save(request("notes.md", "new"))["result"], "SUCCESS");
  EXPECT_EQ(read_bytes(ws_ / "notes.md"), "new");
  char value[32] = {};
  ASSERT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 6)
      << std::strerror(errno);
  EXPECT_EQ(std::string(value, 6), "laptop");
  EXPECT_EQ(entries_of(ws_), std::vector<std::string>{"notes.md"});
}

TEST_F(BlockSave, TheOwnerAndGroupAreKeptWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write_bytes(ws_ / "theirs.txt", "old");
  ASSERT_EQ(::chown((ws_ / "theirs.txt").c_str(), 65534, 65534), 0);
  fs::permissions(ws_ / "theirs.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(save(request("theirs.txt", "new"))["result"], "SUCCESS");
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / "theirs.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_bytes(ws_ / "theirs.txt"), "new");
}

// Runs `fn` as an unprivileged user: in a child that drops to "nobody" when we are root, or
// here when we are not. True when it ran without throwing.
bool as_unprivileged(const std::function<void()>& fn) {
  if (::geteuid() != 0) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BlockSave, AFileInAFolderWeMayNotWriteIsWrittenInPlace) {
  const fs::path folder = dir_.path() / "locked";
  fs::create_directories(folder);
  write_bytes(folder / "settings.json", "{\"old\": true}");
  const bool root = ::geteuid() == 0;
  // The folder is readable but not writable by the saving user; the file is theirs.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (root) {
    ASSERT_EQ(::chown((folder / "settings.json").c_str(), 65534, 65534), 0);
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                              fs::perms::others_exec |
                              (root ? fs::perms::owner_write : fs::perms::none));
  const ino_t before = inode_of(folder / "settings.json");
  const std::string target = (folder / "settings.json").string();
  EXPECT_TRUE(as_unprivileged([&] { save_file_contents(target, "{\"old\": false}"); }));
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(read_bytes(folder / "settings.json"), "{\"old\": false}");
  EXPECT_EQ(inode_of(folder / "settings.json"), before);
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"settings.json"});
}

TEST_F(BlockSave, AnotherUsersFileIsWrittenInPlaceAndStaysTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to set up";
  const fs::path folder = dir_.path() / "shared";
  fs::create_directories(folder);
  write_bytes(folder / "team.txt", "old");  // root's, writable by everyone
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::all);
  fs::permissions(folder / "team.txt", fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::others_read | fs::perms::others_write);
  const ino_t before = inode_of(folder / "team.txt");
  const std::string target = (folder / "team.txt").string();
  EXPECT_TRUE(as_unprivileged([&] { save_file_contents(target, "new"); }));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_ino, before);
  EXPECT_EQ(read_bytes(folder / "team.txt"), "new");
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"team.txt"});
}

// Written in place, a save that fails part-way writes the old content back.
TEST_F(BlockSave, FailureAtAnyStepOfAnInPlaceWriteLeavesTheFileIntact) {
  const std::string old_content(150 * 1024, 'o');
  for (const std::string& new_content : {std::string(300 * 1024, 'n'), std::string("short")}) {
    write_bytes(ws_ / "data.csv", old_content);
    fs::create_hard_link(ws_ / "data.csv", outside_ / "link.csv");
    std::vector<std::string> steps;
    for (int fail_at = 0;; ++fail_at) {
      ASSERT_LT(fail_at, 50);
      int step = 0;
      steps.clear();
      Json reply;
      {
        ScopedSaveStepHook fail_at_step([&](std::string_view name) {
          steps.emplace_back(name);
          if (step++ == fail_at) throw std::runtime_error("injected failure");
        });
        reply = save(request("data.csv", new_content));
      }
      EXPECT_EQ(entries_of(ws_), std::vector<std::string>{"data.csv"});
      if (reply["result"] == "SUCCESS") {
        EXPECT_EQ(read_bytes(outside_ / "link.csv"), new_content);
        break;
      }
      EXPECT_TRUE(starts_with(reply["result"].get<std::string>(), "ERROR: injected failure"))
          << reply["result"];
      ASSERT_EQ(read_bytes(outside_ / "link.csv"), old_content) << "failed at " << steps.back();
    }
    EXPECT_NE(std::find(steps.begin(), steps.end(), "write target"), steps.end());
    fs::remove(outside_ / "link.csv");
  }
}

}  // namespace
}  // namespace corvane::testing
