// The edge's MCP steps end to end: the service confirms the connection, the edge finds the MCP
// file, its collector starts the configured servers (a local one, and a remote one over TLS
// that the edge's own trusted authorities vouch for), and "installedMCPs" goes back to the
// service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "edge/edge.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "mcp/mcp_collector.hpp"
#include "state/edge_config.hpp"
#include "support/service_stand_in.hpp"
#include "support/test_ca.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

template <typename F>
void on_loop(LoopThread& loop, F f) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(loop.executor(), [done, f = std::move(f)]() mutable {
    f();
    done->set_value();
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(EdgeMcp, ConnectedEdgeLoadsTheMcpFileAndReportsItsServers) {
  observable_registry().remove("edge_config");
  char tmpl[] = "/tmp/corvane-edge-mcp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/mcp.json";
  const auto& certs = test_certificates();
  std::ofstream(dir + "/cert.pem") << certs.server_cert_pem;
  std::ofstream(dir + "/key.pem") << certs.server_key_pem;
  std::optional<NodeHttpServer> remote;
  remote.emplace(std::vector<std::string>{node_dir() + "/misbehaving_http_server.mjs",
                                          "--tls=" + dir + "/cert.pem," + dir + "/key.pem"});
  std::ofstream(path) << Json{{"mcpServers",
                               {{"m", misbehaving_entry()},
                                {"remote", {{"url", remote->url(true)}}}}}}
                             .dump();
  const char* old = std::getenv("CORVANE_MCP_CONFIG");
  std::string old_value = old ? old : "";
  ::setenv("CORVANE_MCP_CONFIG", path.c_str(), 1);

  ServiceStandIn service;
  service.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
  service.set_on_connect([](ServiceStandIn& s) {
    s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E1"}, {"userId", "U1"}}}});
  });

  LoopThread loop("edge");
  std::unique_ptr<CorvaneEdge> edge;
  asio::cancellation_signal stop;
  std::promise<void> ended;
  on_loop(loop, [&] {
    Config config;
    config.api_url = service.http_url();
    config.api_key = "key-1";
    EdgeOptions options;
    options.tls.extra_ca_pem = certs.ca_cert_pem;
    edge = std::make_unique<CorvaneEdge>(config, options);
    ASSERT_NE(edge->mcp_collector(), nullptr);
    asio::co_spawn(
        loop.executor(), edge->start(),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  });

  auto record = observable_registry().get_as<JsonDictionary>("edge_config");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(eventually([&] {
    Json mcps = record->safe_get("installedMCPs", Json::object());
    return mcps.contains("m") && mcps["m"]["status"] == "READY" && mcps.contains("remote") &&
           mcps["remote"]["status"] == "READY";
  })) << record->safe_get("installedMCPs", Json::object()).dump();
  EXPECT_EQ(record->safe_get("mcp_config_path"), path);
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : service.rest_requests()) {
      if (r.method != "PATCH") continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (body.contains("installedMCPs") && body["installedMCPs"]["m"]["status"] == "READY" &&
          body["installedMCPs"]["remote"]["status"] == "READY")
        return true;
    }
    return false;
  })) << "installedMCPs reaches the service";

  on_loop(loop, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  on_loop(loop, [&] { edge.reset(); });
  EXPECT_TRUE(eventually([&] { return remote->said("DELETE session=") == 1; }, 5s))
      << "the remote session ends with its edge";
  remote.reset();
  EXPECT_TRUE(eventually([] { return child_pids().empty(); }, 10s))
      << "the server ends with its edge";
  loop.stop();
  loop.join();

  if (old_value.empty())
    ::unsetenv("CORVANE_MCP_CONFIG");
  else
    ::setenv("CORVANE_MCP_CONFIG", old_value.c_str(), 1);
  observable_registry().remove("edge_config");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::testing
