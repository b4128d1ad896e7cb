#include "handlers/file_requests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "fakes/fake_session.hpp"
#include "handlers/office_document.hpp"
#include "state/edge_config.hpp"
#include "test_files.hpp"

namespace corvane::testing {
namespace {

const std::string TRACE = "\n\nStacktrace:\n";

class FileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "sub");
    fs::create_directories(other_);
    write_bytes(ws_ / "b.txt", "b");
    write_bytes(ws_ / ".hidden", "h");
    write_bytes(ws_ / "sub" / "inner.txt", "i");
    config_ = &session_.use_edge_config(
        Json{{"workspacepaths", Json::array({ws_.string(), other_.string()})}});
  }

  // Runs `task` and answers the one message it sent.
  Json one_reply(Task<> task) {
    session_.sent.clear();
    run_handler(std::move(task));
    // A read in a workspace syncs it first; those messages are not the reply.
    std::erase_if(session_.sent,
                  [](const Json& m) { return m.value("type", "").rfind("workspace:", 0) == 0; });
    EXPECT_EQ(session_.sent.size(), 1u);
    return session_.sent.empty() ? Json::object() : session_.sent[0];
  }

  Json read(const Json& payload, std::string_view type = "file:chunk_result") {
    Json msg = one_reply(handle_file_chunk_request(payload, session_, type));
    EXPECT_EQ(msg["type"], type);
    return msg["payload"];
  }

  TempDir dir_;
  fs::path ws_ = dir_.path() / "ws";
  fs::path other_ = dir_.path() / "other";
  EdgeConfig* config_ = nullptr;
  FakeSession session_;
};

// --- default folder ---

TEST_F(FileRequests, DefaultDirectoryIsHomeWhenItExistsElseTheCurrentFolder) {
  {
    HomeOverride home(ws_.string());
    EXPECT_EQ(get_platform_default_directory(), ws_.string());
    EXPECT_EQ(get_path_or_platform_default("."), ws_.string());
    EXPECT_EQ(get_path_or_platform_default(""), ws_.string());
    EXPECT_EQ(get_path_or_platform_default("some/path"), "some/path");
  }
  HomeOverride home((dir_.path() / "no-such-home").string());
  EXPECT_EQ(get_platform_default_directory(), fs::current_path().string());
}

// --- browsing folders ---

TEST_F(FileRequests, GetFoldersListsTheFolderThePathEndsIn) {
  fs::create_directory_symlink(ws_ / "sub", ws_ / "linked");
  const std::string w = ws_.string();
  struct Case {
    std::string path;
    std::string listed;
  };
  for (const auto& c :
       std::vector<Case>{{w + "/", w}, {w + "/Doc", w}, {w + "/sub/", w + "/sub"}}) {
    Json msg = one_reply(handle_get_folders(
        Json{{"requestId", "q1"}, {"edgeId", "E9"}, {"path", c.path}}, session_));
    EXPECT_EQ(msg["type"], "edge:get_folders_response");
    const Json& p = msg["payload"];
    EXPECT_EQ(p["requestId"], "q1");
    EXPECT_EQ(p["edgeId"], "E9");
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["actualPath"], fs::canonical(c.listed).string());
    if (c.listed == w) {
      EXPECT_EQ(p["folders"], (Json{w + "/linked", w + "/sub"})) << c.path;
      EXPECT_EQ(p["files"], (Json{w + "/.hidden", w + "/b.txt"})) << c.path;
    } else {
      EXPECT_EQ(p["folders"], Json::array());
      EXPECT_EQ(p["files"], Json{w + "/sub/inner.txt"});
    }
  }
}

TEST_F(FileRequests, GetFoldersDefaultPathListsTheParentOfHome) {
  HomeOverride home(ws_.string());
  for (const Json& path : {Json("."), Json(nullptr)}) {
    Json payload = {{"requestId", "q"}};
    if (!path.is_null()) payload["path"] = path;
    Json p = one_reply(handle_get_folders(payload, session_))["payload"];
    EXPECT_EQ(p["folders"], (Json{(dir_ / "other").string(), (dir_ / "ws").string()}));
    EXPECT_EQ(p["edgeId"], nullptr);
  }
  Json p = one_reply(handle_get_folders(Json{{"path", "~/"}}, session_))["payload"];
  EXPECT_EQ(p["folders"], Json{ws_.string() + "/sub"});
}

TEST_F(FileRequests, GetFoldersWithoutAnExistingParentAnswersTheError) {
  const std::string path = (dir_ / "gone/deeper/x").string();
  Json p = one_reply(handle_get_folders(Json{{"requestId", "q"}, {"edgeId", "E"}, {"path", path}},
                                        session_))["payload"];
  EXPECT_EQ(p, (Json{{"requestId", "q"},
                     {"edgeId", "E"},
                     {"folders", Json::array()},
                     {"files", Json::array()},
                     {"error", "No existing ancestor for path: " + path}}));
}

// --- listing for a todo ---

TEST_F(FileRequests, DirListAnswersEveryEntryJoinedWithTheFolder) {
  Json msg =
      one_reply(handle_todo_dir_list(Json{{"path", ws_.string()}, {"todoId", "t5"}}, session_));
  EXPECT_EQ(msg["type"], "edge:dir_response");
  EXPECT_EQ(msg["payload"]["todoId"], "t5");
  std::set<std::string> got(msg["payload"]["paths"].begin(), msg["payload"]["paths"].end());
  const std::string w = ws_.string();
  EXPECT_EQ(got, (std::set<std::string>{w + "/.hidden", w + "/b.txt", w + "/sub"}));
}

TEST_F(FileRequests, DirListOfAFileAnswersABlockError) {
  Json msg = one_reply(handle_todo_dir_list(
      Json{{"path", ws_.string() + "/b.txt"}, {"todoId", "t5"}, {"requestId", "r5"}}, session_));
  EXPECT_EQ(msg["type"], "block:error_result");
  EXPECT_EQ(msg["payload"]["blockId"], "r5");
  EXPECT_EQ(msg["payload"]["todoId"], "t5");
  EXPECT_NE(msg["payload"]["error"].get<std::string>().find(TRACE), std::string::npos);
}

// --- changing directory ---

TEST_F(FileRequests, CdAddsTheResolvedFolderAsAWorkspaceOnce) {
  fs::create_directories(dir_.path() / "proj");
  fs::create_directory_symlink(dir_.path() / "proj", dir_.path() / "proj-link");
  for (int round = 0; round < 2; ++round) {
    Json msg = one_reply(handle_todo_cd(
        Json{{"requestId", "c1"}, {"edgeId", "E2"}, {"path", (dir_ / "proj-link").string()}},
        session_));
    EXPECT_EQ(msg, (Json{{"type", "edge:cd_response"},
                         {"payload",
                          {{"edgeId", "E2"},
                           {"path", (dir_ / "proj").string()},
                           {"success", true},
                           {"requestId", "c1"}}}}));
  }
  EXPECT_EQ(config_->workspace_paths(),
            (std::vector<std::string>{ws_.string(), other_.string(), (dir_ / "proj").string()}));
}

TEST_F(FileRequests, CdToAFileOrNowhereAnswersFalse) {
  for (const std::string& path : {ws_.string() + "/b.txt", (dir_ / "missing").string()}) {
    Json p = one_reply(handle_todo_cd(Json{{"requestId", "c1"}, {"edgeId", "E2"}, {"path", path}},
                                      session_))["payload"];
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["path"], path);
    EXPECT_TRUE(starts_with(p["error"].get<std::string>(),
                            "Path does not exist or is not a directory: " + path + TRACE));
  }
  EXPECT_EQ(config_->workspace_paths().size(), 2u);
}

TEST_F(FileRequests, CdToTheDefaultFolderAddsHome) {
  HomeOverride home(dir_.path().string());
  Json p = one_reply(handle_todo_cd(Json{{"path", "."}}, session_))["payload"];
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["path"], fs::canonical(dir_.path()).string());
  EXPECT_EQ(config_->workspace_paths().back(), fs::canonical(dir_.path()).string());
}

// --- reading files ---

struct ReadCase {
  const char* name;
  std::string file_bytes;   // written to ws/f.txt
  Json expected_content;    // null: no content expected
  std::string error_start;  // "" : no error expected; "{full}" is the full path
};

class ReadText : public FileRequests, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadText, AnswersContentOrError) {
  const auto& c = GetParam();
  write_bytes(ws_ / "f.txt", c.file_bytes);
  const std::string full = ws_.string() + "/f.txt";
  Json p = read(Json{{"path", "f.txt"}, {"rootPath", ws_.string()}, {"requestId", "r1"}});
  EXPECT_EQ(p["path"], "f.txt");
  EXPECT_EQ(p["requestId"], "r1");
  if (c.error_start.empty()) {
    EXPECT_EQ(p["content"], c.expected_content);
    EXPECT_EQ(p["content_type"], "text");
    EXPECT_EQ(p["full_path"], full);
    EXPECT_FALSE(p.contains("error"));
  } else {
    std::string expected = c.error_start;
    expected.replace(expected.find("{full}"), 6, full);
    EXPECT_EQ(p["error"], expected);
    EXPECT_FALSE(p.contains("content"));
    EXPECT_FALSE(p.contains("content_type"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadText,
    ::testing::Values(
        ReadCase{"exactly_the_limit", std::string(100000, 'a'), std::string(100000, 'a'), ""},
        ReadCase{"one_byte_over", std::string(100001, 'a'), nullptr,
                 "File too large to read: {full} File size: 100,001 bytes (97.7 KB) Maximum "
                 "allowed: 100,000 bytes (97.7 KB)"},
        ReadCase{"crlf_and_lone_cr", "a\r\nb\rc\n\r\n", "a\nb\nc\n\n", ""},
        ReadCase{"not_utf8", "ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end", ""},
        ReadCase{"empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileRequests, ReadOfAFolderAnswersSortedNamesWithoutContentType) {
  fs::create_directories(ws_ / "Zed");
  // Names sort before folders are marked: "build/" comes before "build.gradle".
  fs::create_directories(ws_ / "build");
  write_bytes(ws_ / "build.gradle", "");
  Json p =
      read(Json{{"path", "."}, {"rootPath", ws_.string()}, {"fallbackRootPaths", Json::array()}});
  EXPECT_EQ(p["content"], ".hidden\nZed/\nb.txt\nbuild/\nbuild.gradle\nsub/");
  EXPECT_EQ(p["full_path"], ws_.string());
  EXPECT_FALSE(p.contains("content_type"));
}

TEST_F(FileRequests, ReadOutsideEveryWorkspaceIsRefused) {
  write_bytes(dir_.path() / "secret.txt", "s");
  fs::create_symlink(dir_.path() / "secret.txt", ws_ / "peek.txt");
  for (const std::string& path : {(dir_ / "secret.txt").string(), std::string("../secret.txt")}) {
    Json p = read(Json{{"path", path}, {"rootPath", ws_.string()}});
    EXPECT_TRUE(starts_with(
        p["error"].get<std::string>(),
        "No permission to access the given file " + (dir_ / "secret.txt").string() + TRACE))
        << p.dump();
    EXPECT_FALSE(p.contains("content"));
  }
  Json p = read(Json{{"path", "peek.txt"}, {"rootPath", ws_.string()}});
  EXPECT_TRUE(starts_with(p["error"].get<std::string>(), "No permission to access the given file"))
      << p.dump();
}

TEST_F(FileRequests, ReadOfAMissingFileListsTheRoots) {
  Json p = read(Json{{"path", ws_.string() + "/nope.txt"}});
  EXPECT_EQ(p["error"], "File not found: " + ws_.string() + "/nope.txt (roots: [])");
  p = read(Json{{"path", "nope.txt"},
                {"rootPath", ws_.string()},
                {"fallbackRootPaths", Json::array({other_.string()})}});
  EXPECT_EQ(p["error"], "File not found: nope.txt (roots: ['" + ws_.string() + "', '" +
                            other_.string() + "'])");
  EXPECT_EQ(p["fallbackRootPaths"], Json::array({other_.string()}));
}

TEST_F(FileRequests, ReadFindsAFileUnderAFallbackRoot) {
  write_bytes(other_ / "o.txt", "other");
  Json p = read(Json{{"path", "o.txt"},
                     {"rootPath", ws_.string()},
                     {"fallbackRootPaths", Json::array({other_.string()})}});
  EXPECT_EQ(p["content"], "other");
  EXPECT_EQ(p["full_path"], other_.string() + "/o.txt");
}

TEST_F(FileRequests, ReadOfOfficeDocumentsAnswersTheirText) {
  copy_office_fixture("notes.docx", ws_);
  copy_office_fixture("fruit.xlsx", ws_);
  fs::rename(ws_ / "fruit.xlsx", ws_ / "Fruit.XLSX");
  Json p = read(Json{{"path", "notes.docx"}, {"rootPath", ws_.string()}});
  EXPECT_EQ(p["content"], extract_docx_content(ws_.string() + "/notes.docx"));
  EXPECT_EQ(p["content_type"], "docx-xml");
  p = read(Json{{"path", "Fruit.XLSX"}, {"rootPath", ws_.string()}});
  EXPECT_EQ(p["content"], extract_xlsx_content(ws_.string() + "/Fruit.XLSX"));
  EXPECT_EQ(p["content_type"], "xlsx-xml");
}

TEST_F(FileRequests, ReadOfABrokenDocumentAnswersThePrefixedError) {
  write_bytes(ws_ / "bad.docx", "not a zip");
  Json p = read(Json{{"path", "bad.docx"}, {"rootPath", ws_.string()}});
  EXPECT_TRUE(starts_with(p["error"].get<std::string>(), "Failed to extract DOCX content: "));
  EXPECT_NE(p["error"].get<std::string>().find(TRACE), std::string::npos);
}

TEST_F(FileRequests, ReplyEchoesEveryRequestMemberThenTheHandlersOwn) {
  write_bytes(ws_ / "f.txt", "new");
  Json request = {{"path", "f.txt"},   {"rootPath", ws_.string()}, {"content", "stale"},
                  {"requestId", "r7"}, {"extra", {{"n", 1}}},      {"fallbackRootPaths", nullptr}};
  Json p = read(request, "frontend:file_chunk_result");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "rootPath", "content", "requestId", "extra",
                                            "fallbackRootPaths", "content_type", "full_path"}));
  EXPECT_EQ(p["content"], "new");
  EXPECT_EQ(p["extra"], (Json{{"n", 1}}));
  EXPECT_EQ(p["fallbackRootPaths"], nullptr);
}

// --- fixed replies ---

TEST_F(FileRequests, TaskActionNewAnswersStarted) {
  Json msg = one_reply(handle_task_action_new(
      Json{{"taskId", "k1"}, {"edgeId", "E3"}, {"agentId", "a1"}}, session_));
  EXPECT_EQ(msg, (Json{{"type", "task_action:update"},
                       {"payload", {{"taskId", "k1"}, {"edgeId", "E3"}, {"status", "started"}}}}));
}

TEST_F(FileRequests, JuliaRequestAlwaysAnswersThePlaceholder) {
  for (const char* query : {"", "find the solver"}) {
    Json msg = one_reply(handle_ctx_julia_request(
        Json{{"requestId", "j1"}, {"query", query}, {"todoId", "t9"}}, session_));
    EXPECT_EQ(msg["type"], "ctx:julia_result");
    EXPECT_EQ(msg["payload"]["todoId"], "t9");
    EXPECT_EQ(msg["payload"]["messageId"], "j1");
    EXPECT_EQ(msg["payload"]["filepaths"], Json{"example/file.jl"});
    EXPECT_EQ(msg["payload"]["contents"], Json{"# This is a placeholder Julia result"});
  }
}

}  // namespace
}  // namespace corvane::testing
