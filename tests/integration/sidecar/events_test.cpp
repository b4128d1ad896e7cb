// Events to the front ends: every front end gets every event once in one order, posting order per
// thread is kept, vanished front ends are dropped, replies and events never mix their frames.
// The events here are the tests' own, typed "test:..." so that the check of the recorded traffic
// against api/ knows them from the sidecar's.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <thread>

#include "support/frontend_client.hpp"
#include "support/sidecar_server.hpp"
#include "wire/jsonrpc.hpp"

namespace corvane::testing {
namespace {

Json numbered(const std::string& type, int source, int seq) {
  return rpc::make_event(type, Json{{"source", source}, {"seq", seq}});
}

// Broadcasts on the sidecar's loop and waits until the sends are done; since the broadcast queues
// behind everything posted before it, it also tells that those went out.
void broadcast(SidecarServer& server, Json event) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(server.sidecar().executor(), server.sidecar().broadcast_event(std::move(event)),
                 [done](std::exception_ptr) { done->set_value(); });
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
}

TEST(Events, TwoFrontEndsGetEveryEventOnceInPostingOrder) {
  SidecarServer server;
  auto a = FrontendClient::connect(server.port());
  auto b = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(2));

  constexpr int per_thread = 200;
  std::vector<std::thread> posters;
  for (int source = 0; source < 3; ++source) {
    posters.emplace_back([&server, source] {
      for (int seq = 0; seq < per_thread; ++seq)
        server.sidecar().post_event(numbered("test:tick", source, seq));
    });
  }
  for (auto& t : posters) t.join();

  auto got_a = a->events(3 * per_thread, 20s);
  auto got_b = b->events(3 * per_thread, 20s);
  ASSERT_EQ(got_a.size(), 3u * per_thread);
  EXPECT_EQ(got_a, got_b) << "front ends saw different orders";
  std::vector<int> next(3, 0);
  for (const auto& event : got_a) {
    EXPECT_EQ(event["type"], "test:tick");
    int source = event["payload"]["source"];
    EXPECT_EQ(event["payload"]["seq"], next[source]++) << "from thread " << source;
  }
  EXPECT_FALSE(a->next_event(50ms)) << "an event arrived twice";
}

TEST(Events, WithoutFrontEndsEventsAreDropped) {
  SidecarServer server;
  broadcast(server, rpc::make_event("test:before", nullptr));
  auto client = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  server.sidecar().post_event(rpc::make_event("test:after", Json{{"path", "/tmp/naïve ✓"}}));
  auto event = client->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "test:after");
  EXPECT_EQ((*event)["payload"]["path"], "/tmp/naïve ✓");
}

TEST(Events, NotificationFormIsUtf8AsIs) {
  SidecarServer server;
  auto client = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  server.sidecar().post_event(rpc::make_event("test:utf8", Json{{"path", "/zoë/café.txt"}}));
  EXPECT_EQ(
      client->next_raw(),
      R"({"jsonrpc":"2.0","method":"_event","params":{"type":"test:utf8","payload":{"path":"/zoë/café.txt"}}})");
}

TEST(Events, VanishedFrontEndIsRemovedAndOthersCarryOn) {
  SidecarServer server;
  auto stays = FrontendClient::connect(server.port());
  auto vanishes = FrontendClient::connect(server.port());
  auto closes = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(3));
  vanishes->drop();
  closes->close();
  EXPECT_TRUE(server.wait_connection_count(1));
  for (int i = 0; i < 5; ++i) server.sidecar().post_event(numbered("test:x", 0, i));
  auto got = stays->events(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back()["payload"]["seq"], 4);
}

TEST(Events, RepliesAndEventsNeverMixFrames) {
  SidecarServer server;
  auto client = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  constexpr int count = 300;
  std::string bulky(4000, 'e');  // spans several TCP segments
  std::thread poster([&] {
    for (int i = 0; i < count; ++i)
      server.sidecar().post_event(rpc::make_event("test:bulk", Json{{"seq", i}, {"data", bulky}}));
  });
  for (int i = 0; i < count; ++i) {
    client->send_json(
        {{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", std::string(3000, 'p')}, {"id", i}});
  }
  poster.join();
  for (int i = 0; i < count; ++i) {
    auto reply = client->next_reply(10s);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ((*reply)["id"], i);
  }
  auto events = client->events(count, 10s);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(events[i]["payload"]["seq"], i);
}

// A reply larger than the socket takes at once leaves in parts; events and the next reply
// queue behind it and none of them splits its frames.
TEST(Events, ReplyLargerThanTheSocketBufferStaysWhole) {
  SidecarServer server;
  auto client = FrontendClient::connect(server.port());
  ASSERT_TRUE(server.wait_connection_count(1));
  const std::string big(1024 * 1024, 'b');
  client->send_json({{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", big}, {"id", 1}});
  for (int i = 0; i < 20; ++i) server.sidecar().post_event(numbered("test:after", 0, i));
  client->send_json({{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", "next"}, {"id", 2}});
  auto first = client->next_reply(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ((*first)["result"]["response"], "pong: " + big);
  auto second = client->next_reply(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["result"]["response"], "pong: next");
  auto events = client->events(20, 10s);
  ASSERT_EQ(events.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(events[i]["payload"]["seq"], i);
}

}  // namespace
}  // namespace corvane::testing
