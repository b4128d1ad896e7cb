// The edge against the service stand-in: handshake, TLS, reconnection, dispatch outcomes and
// sending. Pauses between attempts are recorded instead of slept.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "edge/edge.hpp"
#include "support/base64.hpp"
#include "support/log_capture.hpp"
#include "support/service_stand_in.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ServiceStandIn;

constexpr auto kWait = 60s;  // a bound, not a duration: a loaded sanitizer build is slow

// One edge running `start` on a loop thread of its own, with recorded pauses.
class EdgeRun {
 public:
  using PauseHook = std::function<void(std::size_t index, std::chrono::milliseconds pause)>;

  EdgeRun(Config config, TlsOptions tls = {}, PauseHook on_pause = {},
          std::chrono::milliseconds idle_timeout = 40s)
      : on_pause_(std::move(on_pause)) {
    EdgeOptions options;
    options.tls = std::move(tls);
    options.idle_timeout = idle_timeout;
    options.sleep = [this](std::chrono::milliseconds d) -> Task<> {
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = pauses_.size();
        pauses_.push_back(d);
        connected_during_pause_.push_back(edge_->connected());
      }
      if (on_pause_) on_pause_(index, d);
      // Yield once, so that a stop requested meanwhile is seen.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    edge_ = std::make_unique<CorvaneEdge>(config, std::move(options));
  }

  ~EdgeRun() {
    stop();
    wait_done(kWait);
    loop_.stop();
    loop_.join();
  }

  CorvaneEdge& edge() { return *edge_; }

  void start() {
    asio::post(loop_.executor(), [this] {
      asio::co_spawn(
          loop_.executor(), edge_->start(),
          asio::bind_cancellation_slot(stop_signal_.slot(), [this](std::exception_ptr e) {
            failure_ = e;
            done_.set_value();
          }));
    });
  }

  void stop() {
    asio::post(loop_.executor(), [this] { stop_signal_.emit(asio::cancellation_type::terminal); });
  }

  bool wait_done(std::chrono::milliseconds timeout) {
    if (finished_) return true;
    finished_ = done_future_.wait_for(timeout) == std::future_status::ready;
    return finished_;
  }
  std::exception_ptr failure() const { return failure_; }

  // Runs `f` on the edge's loop and returns its result.
  template <typename F>
  auto on_loop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop_.executor(), [&task] { task(); });
    return result.get();
  }

  // Runs a coroutine on the edge's loop and waits for it.
  void run_task(std::function<Task<>()> make) {
    std::promise<void> done;
    asio::post(loop_.executor(), [&] {
      asio::co_spawn(loop_.executor(), make(), [&](std::exception_ptr e) {
        if (e)
          done.set_exception(e);
        else
          done.set_value();
      });
    });
    done.get_future().get();
  }

  std::vector<double> pauses() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (auto d : pauses_) out.push_back(std::chrono::duration<double>(d).count());
    return out;
  }
  std::vector<bool> connected_during_pause() const {
    std::lock_guard lock(mutex_);
    return connected_during_pause_;
  }

 private:
  LoopThread loop_{"edge-test"};
  PauseHook on_pause_;
  std::unique_ptr<CorvaneEdge> edge_;
  asio::cancellation_signal stop_signal_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  bool finished_ = false;
  std::exception_ptr failure_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<bool> connected_during_pause_;
};

Config config_for(const std::string& api_url, const std::string& key = "test-key-123") {
  Config c;
  c.api_url = api_url;
  c.api_key = key;
  return c;
}

unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

std::vector<std::string> attempt_lines(const LogCapture& logs) {
  return logs.lines_starting("Connecting to server (attempt ");
}

std::vector<std::string> attempts(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers)
    out.push_back("Connecting to server (attempt " + std::to_string(n) + "/10)");
  return out;
}

// --- handshake ---

TEST(EdgeConnection, OffersTheKeyAsSubprotocolAndTheFingerprintUnencoded) {
  ServiceStandIn service;
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url(), "k3y-Abc.123"));
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  auto upgrade = service.last_upgrade();
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Protocol"), "k3y-Abc.123");

  std::string fp = run.on_loop([&] { return run.edge().fingerprint().value_or(""); });
  ASSERT_FALSE(fp.empty());
  EXPECT_EQ(upgrade.target, "/ws/v1/edge?fingerprint=" + fp);
  EXPECT_EQ(upgrade.target.find("k3y"), std::string::npos) << "the key never goes in the query";

  Json decoded = Json::parse(testing::base64_decode(fp));
  std::vector<std::string> names;
  for (auto& [k, v] : decoded.items()) names.push_back(k);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"platform", "machine", "node", "processor"}));

  EXPECT_TRUE(logs.wait_for("WebSocket connected", kWait));
  EXPECT_TRUE(run.on_loop([&] { return run.edge().connected(); }));
}

TEST(EdgeConnection, TlsWithTheTestAuthorityTrusted) {
  ServiceStandIn service(ServiceStandIn::Options{.tls = true});
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), TlsOptions{service.ca_cert_pem()});
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  EXPECT_TRUE(logs.wait_for("WebSocket connected", kWait));
}

TEST(EdgeConnection, TlsRefusedWithoutTheTestAuthority) {
  ServiceStandIn service(ServiceStandIn::Options{.tls = true});
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), {}, [&](std::size_t, auto) { run.stop(); });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(service.connection_count(), 0);
  auto errors = logs.lines_starting("Connection error: TLS handshake");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("certificate verify failed"), std::string::npos) << errors[0];
}

// --- reconnection ---

TEST(EdgeReconnection, TenRefusedAttemptsThenGiveUp) {
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for("http://127.0.0.1:" + std::to_string(closed_port())));
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_FALSE(run.failure());
  EXPECT_EQ(attempt_lines(logs), attempts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(run.pauses(), (std::vector<double>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(logs.lines_starting("Reconnecting in ").front(), "Reconnecting in 5.0 seconds...");
  EXPECT_EQ(logs.lines().back(), "Maximum reconnection attempts reached. Giving up.");
  EXPECT_EQ(logs.lines_starting("WebSocket disconnected!").size(), 10u);
}

TEST(EdgeReconnection, AbnormalEndCountsOnTopAndNormalCloseResets) {
  ServiceStandIn service;
  service.set_handshake_status(500);
  // Connection 1 (attempt 4) is dropped without a closing handshake, connection 2 (attempt 5)
  // is closed normally; after the pause that follows, the key is refused.
  service.set_on_connect([](ServiceStandIn& s) {
    if (s.connection_count() == 1)
      s.drop();
    else
      s.close(1000);
  });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), {}, [&](std::size_t index, auto) {
    if (index == 2) service.set_handshake_status(101);
    if (index == 4) service.set_handshake_status(401);
  });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(attempt_lines(logs), attempts({1, 2, 3, 4, 5, 1}));
  EXPECT_EQ(run.pauses(), (std::vector<double>{5, 6, 7, 8, 4}));
  EXPECT_EQ(run.connected_during_pause(), (std::vector<bool>{false, false, false, false, false}))
      << "a closed connection is not reported as connected during the pause";
  EXPECT_EQ(logs.lines_starting("Connection closed unexpectedly: ").size(), 1u);
  EXPECT_TRUE(logs.contains("Connection closed. Reconnecting in 4 seconds..."));
  EXPECT_TRUE(logs.contains("Authentication/authorization failed. Please check your API key."));
  EXPECT_EQ(logs.lines().back(), "WebSocket disconnected!");
}

struct CloseCase {
  int code;  // 0: a close frame without a status (read as 1005)
  std::vector<double> pauses;
  const char* logged;
};

class ServiceCloses : public ::testing::TestWithParam<CloseCase> {};

// Only 1000 and 1001 are normal: a service that keeps closing any other way, a status-less
// close included, is a failing one and the retries must run out.
TEST_P(ServiceCloses, OnlyNormalCodesResetTheCount) {
  ServiceStandIn service;
  const int code = GetParam().code;
  service.set_on_connect([code](ServiceStandIn& s) { s.close(code); });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), {}, [&](std::size_t index, auto) {
    if (index == 2) run.stop();
  });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(run.pauses(), GetParam().pauses) << "close code " << code;
  EXPECT_TRUE(logs.contains(GetParam().logged)) << "close code " << code;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ServiceCloses,
    ::testing::Values(
        CloseCase{1000, {4, 4, 4}, "Connection closed. Reconnecting in 4 seconds..."},
        CloseCase{1001, {4, 4, 4}, "Connection closed. Reconnecting in 4 seconds..."},
        CloseCase{0, {5, 6, 7}, "Connection closed unexpectedly: received 1005 (no status)"},
        CloseCase{
            1011, {5, 6, 7}, "Connection closed unexpectedly: received 1011 (internal error)"}));

class HandshakeRefusal : public ::testing::TestWithParam<int> {};

TEST_P(HandshakeRefusal, StopsAtOnce) {
  ServiceStandIn service;
  service.set_handshake_status(GetParam());
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()));
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(attempt_lines(logs), attempts({1}));
  EXPECT_TRUE(run.pauses().empty());
  EXPECT_EQ(logs.lines_starting("Connection error: ").size(), 1u);
  EXPECT_TRUE(logs.contains("Authentication/authorization failed. Please check your API key."));
}

INSTANTIATE_TEST_SUITE_P(Statuses, HandshakeRefusal, ::testing::Values(401, 403));

struct ErrorCase {
  const char* text;
  std::vector<std::string> expected;  // in this order, after "Server error: {text}"
};

class ServiceError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ServiceError, StopsReconnecting) {
  ServiceStandIn service;
  std::string text = GetParam().text;
  service.set_on_connect([text](ServiceStandIn& s) {
    s.send(Json{{"type", "ERROR"}, {"payload", {{"message", text}}}});
  });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()));
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(attempt_lines(logs), attempts({1}));
  EXPECT_TRUE(run.pauses().empty());
  auto lines = logs.lines();
  auto first = std::find(lines.begin(), lines.end(), "Server error: " + text);
  ASSERT_NE(first, lines.end());
  std::vector<std::string> after(
      first + 1,
      first + 1 + std::min<std::ptrdiff_t>(lines.end() - first - 1, GetParam().expected.size()));
  EXPECT_EQ(after, GetParam().expected);
  EXPECT_FALSE(run.on_loop([&] { return run.edge().connected(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ServiceError,
    ::testing::Values(ErrorCase{"Invalid API key",
                                {"Authentication error: Invalid API key",
                                 "Stopping reconnection attempts due to authentication failure"}},
                      ErrorCase{"Authentication failed",
                                {"Authentication error: Authentication failed",
                                 "Stopping reconnection attempts due to authentication failure"}},
                      ErrorCase{"your api key expired",
                                {"Server error: your api key expired",
                                 "Stopping reconnection attempts due to server error"}}));

TEST(EdgeReconnection, DeadKeepAliveCountsAsAbnormalClose) {
  ServiceStandIn service;
  service.set_read_delay(3s);  // reads nothing, so answers no ping for a while
  LogCapture logs("corvane-edge");
  EdgeRun run(
      config_for(service.http_url()), {},
      [&](std::size_t, auto) { service.set_handshake_status(401); }, 300ms);
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  auto closed = logs.lines_starting("Connection closed unexpectedly: ");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("keepalive ping timeout"), std::string::npos) << closed[0];
  EXPECT_EQ(run.pauses(), std::vector<double>{5});
}

// --- messages that end the connection ---

class BadMessage : public ::testing::TestWithParam<const char*> {};

TEST_P(BadMessage, EndsTheConnectionAsAFailedAttempt) {
  ServiceStandIn service;
  std::string text = GetParam();
  service.set_on_connect([text](ServiceStandIn& s) { s.send_text(text); });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), {},
              [&](std::size_t, auto) { service.set_handshake_status(401); });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(attempt_lines(logs), attempts({1, 2}));
  EXPECT_EQ(run.pauses(), std::vector<double>{5});
  EXPECT_EQ(logs.lines_starting("Connection error: ").size(), 2u) << "the message, then the 401";
}

INSTANTIATE_TEST_SUITE_P(Texts, BadMessage,
                         ::testing::Values("not json", "[1,2]", R"({"type":"ERROR","payload":"x"})",
                                           R"({"type":"connected_edge","payload":5})",
                                           R"({"type":"ctx:workspace_request","payload":null})"));

// A service that breaks the protocol and then stays silent: the edge closes with 1002 and waits
// for the service to end the connection only for the close bound, then says what happened.
class SilentAfterAProtocolError : public ::testing::TestWithParam<bool> {};

TEST_P(SilentAfterAProtocolError, IsDroppedWithinTheCloseBound) {
  const bool tls = GetParam();
  ServiceStandIn service(ServiceStandIn::Options{.tls = tls});
  service.set_read_delay(1h);  // reads nothing: never answers the edge's close
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> sent, dropped;
  service.set_on_connect([&](ServiceStandIn& s) {
    std::lock_guard lock(mutex);
    sent = std::chrono::steady_clock::now();
    s.send_raw(std::string("\x83\x00", 2));  // a final frame with the reserved opcode 3
  });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), TlsOptions{service.ca_cert_pem()},
              [&](std::size_t, auto) {
                std::lock_guard lock(mutex);
                dropped = std::chrono::steady_clock::now();
                service.set_handshake_status(401);
              });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  ASSERT_TRUE(sent && dropped);
  EXPECT_LT(*dropped - *sent, 3s + 4s) << "waited for the silent service beyond the close bound";
  auto closed = logs.lines_starting("Connection closed unexpectedly: ");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0],
            "Connection closed unexpectedly: sent 1002 (protocol error): the service sent a frame "
            "that breaks the WebSocket protocol (The WebSocket frame contained an illegal "
            "opcode); it did not end the connection "
            "within 3 s, so it was dropped");
}

INSTANTIATE_TEST_SUITE_P(EdgeConnection, SilentAfterAProtocolError, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(EdgeMessages, OversizedMessageClosesWith1009AndCountsAsFailure) {
  ServiceStandIn service;
  constexpr std::size_t limit = 5'242'880;
  // A message of exactly the limit is accepted; one byte more ends the connection.
  auto sized = [](std::size_t size) {
    std::string head = R"({"type":"block:file_watch","payload":{"p":")", tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  service.set_on_connect([&](ServiceStandIn& s) {
    s.send_text(sized(limit));
    s.send_text(sized(limit + 1));
  });
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()), {},
              [&](std::size_t, auto) { service.set_handshake_status(401); });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_TRUE(logs.contains("Unknown message type: block:file_watch"));
  EXPECT_EQ(service.last_close_code(), 1009);
  auto closed = logs.lines_starting("Connection closed unexpectedly: ");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("1009"), std::string::npos) << closed[0];
  EXPECT_EQ(run.pauses(), std::vector<double>{5});
}

TEST(EdgeMessages, UnknownTypeKeepsTheConnection) {
  ServiceStandIn service;
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()));
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  service.send(Json{{"type", "block:signal"}});
  service.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E7"}, {"userId", "U7"}}}});
  ASSERT_TRUE(logs.wait_for("Unknown message type: block:signal", kWait));
  for (int i = 0; i < 200 && run.on_loop([&] { return run.edge().edge_id(); }) != "E7"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run.on_loop([&] { return run.edge().user_id(); }), "U7");
  EXPECT_EQ(service.connection_count(), 1);
  EXPECT_TRUE(run.on_loop([&] { return run.edge().connected(); }));
}

// --- sending ---

Json sequence_message(int sender, int i) {
  // Mostly small; every fourth one spans many frames, so its write takes several steps.
  std::size_t size = i % 4 == 0 ? 40'000 + sender * 97 : sender * 13 + i;
  std::string body(size, static_cast<char>('a' + sender));
  return {{"type", "seq"}, {"payload", {{"sender", sender}, {"i", i}, {"body", body}}}};
}

TEST(EdgeSending, DroppedWhileDisconnectedAsciiOnTheWire) {
  ServiceStandIn service;
  EdgeRun run(config_for(service.http_url()));
  // Before any connection: nothing sent, nothing raised.
  // (Messages are built outside the coroutines: GCC 12 miscompiles braced lists in them.)
  Json early = {{"type", "early"}, {"payload", Json::object()}};
  run.run_task([&]() -> Task<> { co_await run.edge().send_response(early); });
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  for (int i = 0; i < 200 && !run.on_loop([&] { return run.edge().connected(); }); ++i)
    std::this_thread::sleep_for(10ms);
  Json text = {{"type", "t"}, {"payload", {{"s", "link \xF0\x9F\x94\x97 caf\xC3\xA9"}}}};
  run.run_task([&]() -> Task<> { co_await run.edge().send_response(text); });
  ASSERT_TRUE(service.wait_for_messages(1, kWait));
  auto raw = service.received_raw();
  ASSERT_EQ(raw.size(), 1u) << "the early message was dropped";
  EXPECT_EQ(raw[0], R"({"type":"t","payload":{"s":"link \ud83d\udd17 caf\u00e9"}})");
}

TEST(EdgeSending, ConcurrentSendersNeverInterleave) {
  ServiceStandIn service;
  EdgeRun run(config_for(service.http_url()));
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  for (int i = 0; i < 200 && !run.on_loop([&] { return run.edge().connected(); }); ++i)
    std::this_thread::sleep_for(10ms);

  constexpr int senders = 20, per_sender = 10;
  run.run_task([&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group;
    for (int s = 0; s < senders; ++s) {
      group.spawn(ex, [](CorvaneEdge& edge, int s) -> Task<> {
        for (int i = 0; i < per_sender; ++i) {
          co_await edge.send_response(sequence_message(s, i));
        }
      }(run.edge(), s));
    }
    co_await group.join();
  });
  ASSERT_TRUE(service.wait_for_messages(senders * per_sender, kWait));
  std::vector<int> next(senders, 0);
  for (const auto& m : service.received()) {
    int s = m["payload"]["sender"], i = m["payload"]["i"];
    EXPECT_EQ(i, next[s]++) << "sender " << s << " out of order";
    const std::string& body = m["payload"]["body"].get_ref<const std::string&>();
    EXPECT_EQ(body, std::string(body.size(), static_cast<char>('a' + s)));
  }
}

class SizeLogs : public ::testing::TestWithParam<bool> {};

TEST_P(SizeLogs, OnlyInDebugMode) {
  ServiceStandIn service;
  LogCapture logs("corvane-edge");
  Config config = config_for(service.http_url());
  config.debug = GetParam();
  EdgeRun run(config);
  run.start();
  ASSERT_TRUE(logs.wait_for("WebSocket connected", kWait));
  Json big = {{"type", "big"}, {"payload", {{"s", std::string(100'001, 'x')}}}};
  std::size_t size = dump_ascii(big).size();
  run.run_task([&]() -> Task<> { co_await run.edge().send_response(big); });
  ASSERT_TRUE(service.wait_for_messages(1, kWait));
  std::vector<std::string> expected;
  if (GetParam()) {
    expected = {"Sending response: big (size: " + std::to_string(size) + " bytes)",
                "Large message detected: " + std::to_string(size) + " bytes"};
  }
  auto lines = logs.lines_starting("Sending response: ");
  auto large = logs.lines_starting("Large message detected: ");
  lines.insert(lines.end(), large.begin(), large.end());
  EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Debug, SizeLogs, ::testing::Bool());

// --- stopping ---

TEST(EdgeStopping, CancellingEndsStartAfterItsTasks) {
  ServiceStandIn service;
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for(service.http_url()));
  run.start();
  ASSERT_TRUE(service.wait_for_connection(1, kWait));
  ASSERT_TRUE(logs.wait_for("WebSocket connected", kWait));
  auto task_ended = std::make_shared<std::atomic<bool>>(false);
  run.on_loop([&] {
    run.edge().spawn_task(*current_executor(), [](auto ended) -> Task<> {
      struct Flag {
        std::shared_ptr<std::atomic<bool>> f;
        ~Flag() { *f = true; }
      } flag{ended};
      co_await sleep_for(1h);
    }(task_ended));
    return 0;
  });
  run.stop();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_TRUE(*task_ended) << "handler tasks end with the edge";
  EXPECT_TRUE(service.wait_for_disconnection(1, kWait));
  EXPECT_EQ(service.last_close_code(), 1000) << "a stop ends with a closing handshake";
  EXPECT_FALSE(run.on_loop([&] { return run.edge().connected(); }));
  EXPECT_EQ(logs.lines().back(), "WebSocket disconnected!");
  EXPECT_TRUE(run.pauses().empty());
}

TEST(EdgeStopping, NoKeyWaitsAndRetriesWithoutConnecting) {
  LogCapture logs("corvane-edge");
  EdgeRun run(config_for("http://127.0.0.1:1", ""), {}, [&](std::size_t index, auto) {
    if (index == 2) run.stop();
  });
  run.start();
  ASSERT_TRUE(run.wait_done(kWait));
  EXPECT_EQ(attempt_lines(logs), attempts({1, 1, 1}));
  EXPECT_EQ(run.pauses(), (std::vector<double>{4, 4, 4}));
  EXPECT_EQ(logs.lines_starting("No API key available, cannot connect").size(), 3u);
}

}  // namespace
}  // namespace corvane
