#include "devservice/service_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "devservice/console_access.hpp"
#include "devservice/dev_service.hpp"
#include "devservice/file_mirror.hpp"

namespace corvane::service {
namespace {

ServiceRequest request_with(std::vector<std::pair<std::string, std::string>> headers,
                            std::string target = "/") {
  ServiceRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// --- who may reach the service ---

struct HostCase {
  std::optional<std::string> origin;
  std::optional<std::string> host;
  bool host_ok;
  bool console_ok;
};

class ConsoleAccess : public ::testing::TestWithParam<HostCase> {};

TEST_P(ConsoleAccess, FollowsTheLoopbackAndOwnOriginRules) {
  const auto& c = GetParam();
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  EXPECT_EQ(is_host_allowed(view(c.host), 4000), c.host_ok);
  EXPECT_EQ(is_console_origin_allowed(view(c.origin), view(c.host), 4000), c.console_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleAccess,
    ::testing::Values(HostCase{"http://127.0.0.1:4000", "127.0.0.1:4000", true, true},
                      HostCase{"http://LOCALHOST:4000", "localhost:4000", true, true},
                      HostCase{"http://[::1]:4000", "[::1]:4000", true, true},
                      HostCase{"http://localhost:4000", "127.0.0.1:4000", true, false},
                      HostCase{"http://127.0.0.1:4001", "127.0.0.1:4000", true, false},
                      HostCase{"https://127.0.0.1:4000", "127.0.0.1:4000", true, false},
                      HostCase{"null", "127.0.0.1:4000", true, false},
                      HostCase{std::nullopt, "127.0.0.1:4000", true, false},
                      HostCase{"http://127.0.0.1:4000", std::nullopt, false, false},
                      HostCase{"http://127.0.0.1:4000", "127.0.0.1", false, false},
                      HostCase{"http://127.0.0.1:4000", "127.0.0.1:40000", false, false},
                      HostCase{"http://evil.test:4000", "evil.test:4000", false, false},
                      HostCase{"http://127.0.0.2:4000", "127.0.0.2:4000", false, false},
                      HostCase{"http://a.localhost:4000", "a.localhost:4000", false, false}));

TEST(ServiceListenerAddress, ServesLoopbackOnly) {
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_TRUE(is_loopback_address("localhost"));
  EXPECT_FALSE(is_loopback_address("0.0.0.0"));
  EXPECT_FALSE(is_loopback_address("::"));
  EXPECT_FALSE(is_loopback_address("192.168.1.2"));
  EXPECT_FALSE(is_loopback_address("example.com"));
}

TEST(SidecarUrl, OnlyPlainWebSocketAddressesGoIntoThePage) {
  EXPECT_TRUE(is_valid_sidecar_url("ws://127.0.0.1:9529"));
  EXPECT_TRUE(is_valid_sidecar_url("wss://[::1]:9529/"));
  EXPECT_FALSE(is_valid_sidecar_url("http://127.0.0.1:9529"));
  EXPECT_FALSE(is_valid_sidecar_url("ws://"));
  EXPECT_FALSE(is_valid_sidecar_url("ws://x; script-src *"));
  EXPECT_FALSE(is_valid_sidecar_url("ws://x\r\nSet-Cookie: a=b"));
}

// --- the key and the handshake ---

TEST(EdgeHandshake, AcceptsOnlyTheKeyOfferedFirst) {
  auto offered = [](const char* protocols) {
    return edge_upgrade_verdict(request_with({{"Sec-WebSocket-Protocol", protocols}}), "k1");
  };
  UpgradeVerdict ok = offered("k1");
  EXPECT_EQ(ok.status, 101);
  EXPECT_EQ(ok.subprotocol, "k1");
  EXPECT_EQ(offered(" k1 , other").status, 101);
  EXPECT_EQ(offered("other, k1").status, 401);
  EXPECT_EQ(offered("k").status, 401);
  EXPECT_EQ(edge_upgrade_verdict(request_with({}), "k1").status, 401);
  EXPECT_EQ(edge_upgrade_verdict(request_with({}), "").status, 401);
}

TEST(KeyValidation, AnswersLikeTheService) {
  EXPECT_EQ(validation_answer(request_with({{"X-Api-Key", "k1"}}), "k1").status, 200);
  EXPECT_EQ(validation_answer(request_with({{"x-api-key", "k1"}}), "k1").body, R"({"valid":true})");
  EXPECT_EQ(validation_answer(request_with({{"x-api-key", "k2"}}), "k1").status, 401);
  EXPECT_EQ(validation_answer(request_with({}), "k1").status, 401);
  EXPECT_EQ(validation_answer(request_with({{"x-api-key", ""}}), "").status, 401);
}

TEST(ServiceRequest, ReadsQueryMembersAsSent) {
  ServiceRequest r = request_with({}, "/ws/v1/edge?a=1&fingerprint=eyJ+/x==&b");
  EXPECT_EQ(r.path(), "/ws/v1/edge");
  EXPECT_EQ(r.query_value("fingerprint"), "eyJ+/x==");
  EXPECT_EQ(r.query_value("a"), "1");
  EXPECT_EQ(r.query_value("b"), "");
  EXPECT_EQ(r.query_value("c"), "");
  EXPECT_EQ(request_with({}, "/x").query_value("a"), "");
}

TEST(ServiceMessages, CarryTheIdsTheEdgeReads) {
  Json welcome = connected_edge_msg("E1", "U1");
  EXPECT_EQ(welcome.dump(), R"({"type":"connected_edge","payload":{"edgeId":"E1","userId":"U1"}})");
  Json update = config_update_msg("E1", Json{{"edgeId", "other"}, {"name", "n"}});
  EXPECT_EQ(update.dump(), R"({"type":"edge:config_update","payload":{"edgeId":"E1","name":"n"}})");
  EXPECT_EQ(config_update_msg("", Json{{"name", "n"}})["payload"].dump(), R"({"name":"n"})");
  EXPECT_EQ(edge_id_for("fp"), edge_id_for("fp"));
  EXPECT_NE(edge_id_for("fp"), edge_id_for("fp2"));
  EXPECT_EQ(patched_edge_id("/api/v1/edges/E1"), "E1");
  EXPECT_EQ(patched_edge_id("/api/v1/edges/"), std::nullopt);
  EXPECT_EQ(patched_edge_id("/api/v1/edges/E1/x"), std::nullopt);
}

// --- the edge record ---

TEST(EdgeRecord, MergesPatchesMemberByMemberAndKeepsItsId) {
  EdgeRecord record("E1");
  Json changed;
  ServiceAnswer ok =
      record.apply_patch(R"({"name":"n","workspacepaths":["/w"],"id":"E2"})", &changed);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(changed, Json::array({"name", "workspacepaths"}));
  EXPECT_EQ(record.config()["id"], "E1");
  EXPECT_EQ(record.apply_patch(R"({"name":"n"})", &changed).status, 200);
  EXPECT_TRUE(changed.empty());
  for (const char* body : {"", "[]", "1", "\"x\"", "{", "null"})
    EXPECT_EQ(record.apply_patch(body).status, 400) << body;
  EXPECT_EQ(record.config()["name"], "n");
  // A body nested past the bound is refused as one that is not JSON; the bound itself is not.
  const auto nested_note = [](std::size_t depth) {
    return R"({"note":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(record.apply_patch(nested_note(MAX_JSON_DEPTH)).status, 200);
  EXPECT_EQ(record.apply_patch(nested_note(MAX_JSON_DEPTH + 1)).status, 400);
  EXPECT_EQ(record.apply_patch(nested_note(100'000)).status, 400);
}

// --- the mirror ---

Json sync(const std::string& type, Json payload) {
  return Json{{"type", type}, {"payload", std::move(payload)}};
}

TEST(FileMirror, KeepsWhatTheEdgeSentAndForgetsDeletions) {
  FileMirror mirror;
  const Json roots = Json::array({"/w", "/w/inner/", "/other"});
  auto put = mirror.apply(
      sync("workspace:file_create_sync", {{"path", "/w/inner/a.txt"}, {"content", "héllo"}}), roots,
      7);
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["op"], "put");
  const MirrorEntry* a = mirror.find("/w/inner/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->workspace, "/w/inner");  // the deepest folder that holds it
  EXPECT_EQ(a->size, 6u);               // bytes, not characters
  EXPECT_EQ(a->digest, sha256_hex("héllo"));
  EXPECT_EQ(a->time_ms, 7);

  mirror.apply(sync("workspace:file_modify_sync", {{"path", "/w/inner/a.txt"}, {"content", "x"}}),
               roots, 8);
  EXPECT_EQ(mirror.find("/w/inner/a.txt")->action, "modify");
  EXPECT_EQ(mirror.content_bytes(), 1u);

  mirror.apply(sync("workspace:file_create_sync", {{"path", "/wx/b"}, {"content", "b"}}), roots, 9);
  EXPECT_EQ(mirror.find("/wx/b")->workspace, "");  // "/w" is not a parent of "/wx"

  auto gone =
      mirror.apply(sync("workspace:file_delete_sync", {{"path", "/w/inner/a.txt"}}), roots, 10);
  EXPECT_EQ((*gone)["known"], true);
  EXPECT_EQ(mirror.find("/w/inner/a.txt"), nullptr);
  EXPECT_EQ(
      (*mirror.apply(sync("workspace:file_delete_sync", {{"path", "/nope"}}), roots, 11))["known"],
      false);

  auto done = mirror.apply(
      sync("workspace:file_done", {{"path", "/w"}, {"stats", {{"files_synced", 1}}}}), roots, 12);
  EXPECT_EQ((*done)["op"], "done");
  EXPECT_FALSE(mirror.apply(sync("block:sh_done", {{"path", "/w"}}), roots, 13));
  EXPECT_FALSE(mirror.apply(Json::array(), roots, 13));
  EXPECT_THROW(mirror.apply(sync("workspace:file_create_sync", {{"content", "x"}}), roots, 14),
               std::invalid_argument);
  EXPECT_THROW(mirror.apply(sync("workspace:file_delete_sync", {{"path", 3}}), roots, 14),
               std::invalid_argument);

  mirror.apply(sync("workspace:file_create_sync", {{"path", "/other/c"}, {"content", "cc"}}), roots,
               15);
  EXPECT_EQ(mirror.forget_workspace("/other"), 1u);
  EXPECT_EQ(mirror.summary().size(), 1u);
  EXPECT_EQ(mirror.content_bytes(), 1u);
}

}  // namespace
}  // namespace corvane::service
