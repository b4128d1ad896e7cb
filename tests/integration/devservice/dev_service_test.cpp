// The development service's side of the protocol with the real edge (key validation, the edge
// handshake, configuration PATCHes, the mirror of synced files), and what it refuses: foreign
// origins and hosts, wrong keys, malformed and oversized input.

#include "devservice/dev_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/loop.hpp"
#include "edge/rest_client.hpp"
#include "state/edge_config.hpp"
#include "state/observable.hpp"
#include "support/eventually.hpp"
#include "support/frontend_client.hpp"
#include "support/run_to_completion.hpp"
#include "support/running_edge.hpp"
#include "support/temp_dir.hpp"
#include "wire/messages.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr auto kWait = 30s;

// A development service on port 0 and a loop thread of its own.
class DevServiceRunner {
 public:
  explicit DevServiceRunner(std::string key = "key-1", std::uint16_t port = 0) {
    service::DevServiceOptions options;
    options.port = port;
    options.api_key = std::move(key);
    on_loop([&] {
      dev_ = std::make_unique<service::DevService>(loop_.executor(), options);
      dev_->open();
      dev_->start();
      return 0;
    });
  }
  ~DevServiceRunner() {
    std::promise<void> done;
    boost::asio::post(loop_.executor(), [&] {
      boost::asio::co_spawn(loop_.executor(), dev_->shutdown(),
                            [&](std::exception_ptr) { done.set_value(); });
    });
    done.get_future().wait_for(10s);
    loop_.stop();
    loop_.join();
  }

  template <typename F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(loop_.executor(), [&task] { task(); });
    return result.get();
  }

  std::uint16_t port() {
    return on_loop([this] { return dev_->port(); });
  }
  std::string api_key() {
    return on_loop([this] { return dev_->api_key(); });
  }
  std::string api_url() {
    return on_loop([this] { return dev_->api_url(); });
  }
  std::optional<std::string> edge_id() {
    return on_loop([this] { return dev_->current_edge_id(); });
  }
  Json config(const std::string& edge_id) {
    return on_loop([&] {
      const auto* record = dev_->record(edge_id);
      return record ? record->config() : Json();
    });
  }
  std::optional<service::MirrorEntry> mirrored(const std::string& path) {
    return on_loop([&]() -> std::optional<service::MirrorEntry> {
      const auto* entry = dev_->mirror().find(path);
      if (!entry) return std::nullopt;
      return *entry;
    });
  }

 private:
  LoopThread loop_{"dev-service"};
  std::unique_ptr<service::DevService> dev_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One plain HTTP request to 127.0.0.1:port, blocking.
HttpReply http_call(std::uint16_t port, http::verb method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}, std::string host = {}) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kWait);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  beast::error_code ec;
  // A service that refuses a large body may answer and close before it is all written.
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::size_t{64} * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  if (ec) return {0, ec.message()};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// A WebSocket client to the edge endpoint that offers `subprotocol`, as an edge (or an impostor)
// would. Blocking; owned by one test.
class RawEdgeSocket {
 public:
  RawEdgeSocket(std::uint16_t port, const std::string& subprotocol) : ws_(io_) {
    beast::get_lowest_layer(ws_).expires_after(kWait);
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      if (!subprotocol.empty()) req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws/v1/edge?fingerprint=raw-test",
                  error_);
    status_ = static_cast<int>(res.result_int());
    beast::get_lowest_layer(ws_).expires_never();
  }
  int status() const { return status_; }
  // False when the write failed (the service may close first).
  bool send(const std::string& text) {
    ws_.text(true);
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(kWait);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  // The next message, or nullopt when the connection ended; its close code in `closed_code`.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(kWait);
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      closed_code = ws_.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  int closed_code = 0;

 private:
  boost::asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code error_;
  int status_ = 0;
};

FrontendClientOptions console_options(std::uint16_t port) {
  FrontendClientOptions o;
  o.origin = "http://127.0.0.1:" + std::to_string(port);
  o.target = "/console/ws";
  o.timeout = kWait;
  return o;
}

// The next console event of `kind`, skipping others.
std::optional<Json> next_kind(FrontendClient& console, const std::string& kind,
                              const std::function<bool(const Json&)>& also = {}) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = console.next_reply(kWait);
    if (!frame) return std::nullopt;
    if (frame->value("kind", "") == kind && (!also || also(*frame))) return frame;
  }
  return std::nullopt;
}

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE)); }
  void TearDown() override { observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE)); }
};

// --- key validation, by the edge's own client ---

struct ValidationCase {
  const char* key;
  bool valid;
  const char* error;
};

class DevServiceValidation : public DevServiceTest,
                             public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(DevServiceValidation, AnswersTheEdgesKeyCheck) {
  DevServiceRunner dev("dev-0123");
  auto result = testing::run_to_completion(validate_api_key_static(dev.api_url(), GetParam().key));
  EXPECT_EQ(result.valid, GetParam().valid);
  EXPECT_EQ(result.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Keys, DevServiceValidation,
                         ::testing::Values(ValidationCase{"dev-0123", true, ""},
                                           ValidationCase{"dev-0124", false, "Invalid API key"},
                                           ValidationCase{"dev-01234", false, "Invalid API key"},
                                           ValidationCase{"", false, "No API key provided"}));

TEST_F(DevServiceTest, ARandomKeyIsMadeForEachStartWhenNoneIsGiven) {
  DevServiceRunner a(""), b("");
  const std::string key_a = a.api_key();
  const std::string key_b = b.api_key();
  EXPECT_EQ(key_a.rfind("dev-", 0), 0u);
  EXPECT_EQ(key_a.size(), 36u);
  EXPECT_NE(key_a, key_b);
  const char* path = "/noauth/v1/users/apikeys/validate";
  EXPECT_EQ(http_call(a.port(), http::verb::get, path, {{"x-api-key", key_a}}).status, 200);
  EXPECT_EQ(http_call(a.port(), http::verb::get, path, {{"x-api-key", key_b}}).status, 401);
  EXPECT_EQ(http_call(a.port(), http::verb::get, path).status, 401);
}

TEST_F(DevServiceTest, ATakenPortMakesItTakeTheNextFreeOne) {
  boost::asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  if (port > 65000) GTEST_SKIP() << "no room above port " << port;
  DevServiceRunner dev("key-1", port);
  EXPECT_GT(dev.port(), port);
  EXPECT_LE(dev.port(), port + 20);
  EXPECT_EQ(dev.api_url(), "http://127.0.0.1:" + std::to_string(dev.port()));
}

// --- the edge endpoint and the configuration ---

TEST_F(DevServiceTest, TheRealEdgeConnectsLearnsItsIdAndItsPatchesReachTheRecord) {
  DevServiceRunner dev;
  RunningEdge edge(dev.api_url());
  ASSERT_TRUE(wait_until([&] { return dev.edge_id().has_value(); }));
  const std::string id = *dev.edge_id();
  EXPECT_EQ(id.rfind("edge-", 0), 0u) << id;

  // The edge wrote the id it was given into its record...
  auto record = observable_registry().get_as<JsonDictionary>(std::string(EDGE_CONFIG_OBSERVABLE));
  ASSERT_TRUE(record);
  ASSERT_TRUE(wait_until([&] { return record->safe_get("id", Json("")) == id; }));
  EXPECT_EQ(dev.config(id).value("status", ""), "ONLINE");

  // ...and a change of a shared field made on the edge reaches the service's copy by PATCH.
  std::promise<void> changed;
  boost::asio::post(edge.executor(), [&] {
    record->update_value(Json{{"name", "Renamed by the test"}});
    changed.set_value();
  });
  changed.get_future().wait();
  ASSERT_TRUE(
      wait_until([&] { return dev.config(id).value("name", "") == "Renamed by the test"; }));

  // A folder the service adds reaches the edge's record, and is not sent back as a change.
  TempDir folder;
  auto console = FrontendClient::connect(dev.port(), console_options(dev.port()));
  ASSERT_TRUE(next_kind(*console, "hello"));
  console->send_json(
      Json{{"op", "update_config"},
           {"ref", 7},
           {"changes", {{"workspacepaths", Json::array({folder.path().string()})}}}});
  ASSERT_TRUE(next_kind(*console, "ok", [](const Json& j) { return j["ref"] == 7; }));
  ASSERT_TRUE(wait_until([&] {
    return record->safe_get("workspacepaths", Json::array()) ==
           Json::array({folder.path().string()});
  }));

  // A new connection of the same machine keeps its id; the service goes on holding its record.
  ASSERT_TRUE(edge.stop());
  ASSERT_TRUE(wait_until([&] { return !dev.edge_id().has_value(); }));
  EXPECT_EQ(dev.config(id).value("status", ""), "OFFLINE");
  RunningEdge again(dev.api_url());
  ASSERT_TRUE(wait_until([&] { return dev.edge_id() == id; }));
  EXPECT_EQ(dev.config(id).value("name", ""), "Renamed by the test");
}

TEST_F(DevServiceTest, AnEdgeWithAnotherKeyIsRefusedAndStops) {
  DevServiceRunner dev("dev-not-key-1");
  RunningEdge edge(dev.api_url());
  // A refused handshake (401) ends the edge's reconnection at once: its run ends.
  EXPECT_TRUE(edge.stop());
  EXPECT_FALSE(dev.edge_id().has_value());
  RawEdgeSocket none(dev.port(), "");
  EXPECT_EQ(none.status(), 401);
  RawEdgeSocket wrong(dev.port(), "key-2, key-1");
  EXPECT_EQ(wrong.status(), 401);
}

struct PatchCase {
  const char* name;
  const char* key;
  const char* edge;  // "{id}" stands for the connected edge's id
  std::string body;
  int status;
};

class DevServicePatch : public DevServiceTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(DevServicePatch, RefusesWhatTheServiceWouldRefuse) {
  DevServiceRunner dev;
  RunningEdge edge(dev.api_url());
  ASSERT_TRUE(wait_until([&] { return dev.edge_id().has_value(); }));
  const std::string id = *dev.edge_id();
  const auto& c = GetParam();
  std::string target = "/api/v1/edges/" + std::string(c.edge);
  if (auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
  const Json before = dev.config(id);
  HttpReply reply =
      http_call(dev.port(), http::verb::patch, target, {{"x-api-key", c.key}}, c.body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.status != 200)
    EXPECT_EQ(dev.config(id), before);
  else
    EXPECT_EQ(dev.config(id).value("name", ""), "patched");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DevServicePatch,
    ::testing::Values(
        PatchCase{"Accepted", "key-1", "{id}", R"({"name":"patched"})", 200},
        PatchCase{"WrongKey", "key-2", "{id}", R"({"name":"patched"})", 401},
        PatchCase{"UnknownEdge", "key-1", "edge-none", R"({"name":"x"})", 404},
        PatchCase{"NotJson", "key-1", "{id}", R"({"name":)", 400},
        PatchCase{"NotAnObject", "key-1", "{id}", R"(["name"])", 400},
        PatchCase{"DeeplyNested", "key-1", "{id}",
                  R"({"name":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the mirror ---

TEST_F(DevServiceTest, MirrorsWhatTheEdgeSyncsCreatesChangesAndDeletes) {
  DevServiceRunner dev;
  RunningEdge edge(dev.api_url());
  ASSERT_TRUE(wait_until([&] { return dev.edge_id().has_value(); }));
  TempDir ws;
  const std::string root = ws.path().string();
  const std::string readme = root + "/README.md";
  std::ofstream(readme) << "first\n";

  auto console = FrontendClient::connect(dev.port(), console_options(dev.port()));
  ASSERT_TRUE(next_kind(*console, "hello"));
  console->send_json(
      Json{{"op", "update_config"}, {"changes", {{"workspacepaths", Json::array({root})}}}});
  Json request =
      wire::envelope(wire::AE::CTX_WORKSPACE_REQUEST, Json{{"path", root}, {"requestId", "r1"}});
  console->send_json(Json{{"op", "send"}, {"message", request}});
  auto put = next_kind(*console, "mirror", [&](const Json& j) {
    return j["op"] == "put" && j["entry"]["path"] == readme;
  });
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["entry"]["workspace"], root);
  auto entry = dev.mirrored(readme);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "first\n");
  EXPECT_EQ(entry->size, 6u);
  EXPECT_EQ(entry->digest, service::sha256_hex("first\n"));
  EXPECT_EQ(entry->action, "create");

  std::ofstream(readme) << "second version\n";
  ASSERT_TRUE(wait_until([&] {
    auto e = dev.mirrored(readme);
    return e && e->content == "second version\n";
  }));
  EXPECT_EQ(dev.mirrored(readme)->action, "modify");

  // The console asks for a file's content by path.
  console->send_json(Json{{"op", "mirror_file"}, {"ref", 3}, {"path", readme}});
  auto file = next_kind(*console, "mirror_file");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["content"], "second version\n");

  std::filesystem::remove(readme);
  ASSERT_TRUE(wait_until([&] { return !dev.mirrored(readme).has_value(); }));

  // A folder the service drops takes its files out of the mirror.
  std::ofstream(root + "/kept.txt") << "kept\n";
  ASSERT_TRUE(wait_until([&] { return dev.mirrored(root + "/kept.txt").has_value(); }));
  console->send_json(
      Json{{"op", "update_config"}, {"changes", {{"workspacepaths", Json::array()}}}});
  ASSERT_TRUE(wait_until([&] { return !dev.mirrored(root + "/kept.txt").has_value(); }));
}

// --- what it refuses ---

struct AccessCase {
  const char* name;
  std::optional<std::string> origin;  // "{port}" stands for the service's port
  std::string host;                   // "" for 127.0.0.1:{port}
  int status;
};

class DevServiceConsoleAccess : public DevServiceTest,
                                public ::testing::WithParamInterface<AccessCase> {};

TEST_P(DevServiceConsoleAccess, OnlyThePagesOwnOriginOpensTheConsole) {
  DevServiceRunner dev;
  const std::string port = std::to_string(dev.port());
  auto fill = [&](std::string s) {
    if (auto at = s.find("{port}"); at != std::string::npos) s.replace(at, 6, port);
    return s;
  };
  FrontendClientOptions o;
  o.target = "/console/ws";
  if (GetParam().origin) o.origin = fill(*GetParam().origin);
  o.host_header = GetParam().host.empty() ? "127.0.0.1:" + port : fill(GetParam().host);
  HandshakeResult r = FrontendClient::try_handshake(dev.port(), o);
  EXPECT_EQ(r.http_status, GetParam().status) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Origins, DevServiceConsoleAccess,
    ::testing::Values(
        AccessCase{"OwnOrigin", "http://127.0.0.1:{port}", "", 101},
        AccessCase{"OwnOriginByName", "http://localhost:{port}", "localhost:{port}", 101},
        AccessCase{"NoOrigin", std::nullopt, "", 403},
        AccessCase{"OtherSite", "https://evil.example", "", 403},
        AccessCase{"OtherLocalPort", "http://127.0.0.1:1", "", 403},
        AccessCase{"NullOrigin", "null", "", 403},
        AccessCase{"SecureScheme", "https://127.0.0.1:{port}", "", 403},
        AccessCase{"OriginNotTheHost", "http://localhost:{port}", "", 403},
        AccessCase{"ExtensionScheme", "chrome-extension://abcdef", "", 403},
        AccessCase{"ReboundHost", "http://evil.example:{port}", "evil.example:{port}", 403},
        AccessCase{"LookalikeHost", "http://127.0.0.1.evil.example:{port}",
                   "127.0.0.1.evil.example:{port}", 403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevServiceTest, ARequestNamingAnotherHostIsRefused) {
  DevServiceRunner dev;
  const std::string port = std::to_string(dev.port());
  EXPECT_EQ(http_call(dev.port(), http::verb::get, "/").status, 200);
  EXPECT_EQ(http_call(dev.port(), http::verb::get, "/", {}, {}, "evil.example:" + port).status,
            403);
  EXPECT_EQ(http_call(dev.port(), http::verb::get, "/noauth/v1/users/apikeys/validate",
                      {{"x-api-key", "key-1"}}, {}, "attacker.test:" + port)
                .status,
            403);
  EXPECT_EQ(http_call(dev.port(), http::verb::get, "/nothing-here").status, 404);
  EXPECT_EQ(http_call(dev.port(), http::verb::get, "/api/v1/projects").status, 404);
}

TEST_F(DevServiceTest, TheConsoleAnswersBadRequestsAndStaysOpen) {
  DevServiceRunner dev;
  auto console = FrontendClient::connect(dev.port(), console_options(dev.port()));
  auto hello = next_kind(*console, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["apiKey"], "key-1");

  const std::string bad[] = {"{not json",
                             "[1,2,3]",
                             "\"text\"",
                             R"({"op":"nonsense","ref":1})",
                             R"({"op":"send","message":{"payload":{}}})",
                             R"({"op":"send","message":{"type":"block:execute"}})",
                             R"({"op":"update_config","changes":[]})",
                             R"({"op":"mirror_file","path":42})",
                             std::string(100000, '[') + std::string(100000, ']')};
  for (const auto& frame : bad) {
    console->send_text(frame);
    auto reply = next_kind(*console, "error");
    ASSERT_TRUE(reply) << frame.substr(0, 80);
  }
  // Still served: a valid request is answered.
  console->send_json(Json{{"op", "mirror_file"}, {"ref", 9}, {"path", "/nowhere"}});
  auto reply = next_kind(*console, "error");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ref"], 9);
}

TEST_F(DevServiceTest, OversizedFramesCloseOnlyTheirConnection) {
  DevServiceRunner dev;
  auto console = FrontendClient::connect(dev.port(), console_options(dev.port()));
  ASSERT_TRUE(next_kind(*console, "hello"));
  try {
    console->send_text(std::string(33 * 1024 * 1024, 'x'));
  } catch (const std::exception&) {
    // The service may close before the whole frame is written.
  }
  auto code = console->wait_closed(kWait);
  ASSERT_TRUE(code);
  EXPECT_TRUE(*code == 1009 || *code == 0) << *code;

  RawEdgeSocket impostor(dev.port(), "key-1");
  ASSERT_EQ(impostor.status(), 101);
  ASSERT_TRUE(impostor.read());  // connected_edge
  impostor.send("{not json");
  impostor.send(R"({"type":"workspace:file_create_sync","payload":{"content":"no path"}})");
  impostor.send(R"({"type":"workspace:file_delete_sync","payload":{"path":["not","text"]}})");
  impostor.send(std::string(20000, '[') + std::string(20000, ']'));
  impostor.send(
      R"({"type":"workspace:file_create_sync","payload":{"path":"/w/a.txt","content":"a"}})");
  ASSERT_TRUE(wait_until([&] { return dev.mirrored("/w/a.txt").has_value(); }));
  impostor.send(std::string(33 * 1024 * 1024, ' '));
  while (impostor.read()) {
  }
  EXPECT_TRUE(impostor.closed_code == 1009 || impostor.closed_code == 0) << impostor.closed_code;

  // The service goes on: a new console connects and is greeted.
  auto again = FrontendClient::connect(dev.port(), console_options(dev.port()));
  EXPECT_TRUE(next_kind(*again, "hello"));
  EXPECT_EQ(http_call(dev.port(), http::verb::patch, "/api/v1/edges/x", {{"x-api-key", "key-1"}},
                      std::string(33 * 1024 * 1024, 'x'))
                .status,
            413);
}

}  // namespace
}  // namespace corvane::testing
