#include "edge/rest_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <deque>

#include "support/run_to_completion.hpp"
#include "support/service_stand_in.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RestReply;
using testing::run_to_completion;
using testing::ServiceStandIn;

constexpr const char* VALIDATE = "/noauth/v1/users/apikeys/validate";

// A port on which nothing listens.
unsigned short closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  int status;
  const char* body;
  bool valid;
  const char* error;  // exact, or a prefix when it ends with "*"
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, EveryAnswerBecomesAResult) {
  const auto& c = GetParam();
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE, RestReply{c.status, c.body});
  auto r = run_to_completion(validate_api_key_static(service.http_url(), "key-123"));
  EXPECT_EQ(r.valid, c.valid) << c.name;
  std::string expected = c.error;
  if (!expected.empty() && expected.back() == '*')
    EXPECT_EQ(r.error.rfind(expected.substr(0, expected.size() - 1), 0), 0u)
        << c.name << ": " << r.error;
  else
    EXPECT_EQ(r.error, expected) << c.name;

  auto requests = service.rest_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, VALIDATE);
  EXPECT_EQ(requests[0].header("x-api-key"), "key-123");
  EXPECT_FALSE(requests[0].has_header("content-type"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Validation,
    ::testing::Values(
        ValidationCase{"valid", 200, R"({"valid":true})", true, ""},
        ValidationCase{"invalid without error", 200, R"({"valid":false})", false,
                       "API key is invalid"},
        ValidationCase{"invalid with error", 200, R"({"valid":false,"error":"Key revoked"})", false,
                       "Key revoked"},
        ValidationCase{"invalid with empty error", 200, R"({"valid":false,"error":""})", false,
                       "API key is invalid"},
        ValidationCase{"valid as text is not valid", 200, R"({"valid":"true"})", false,
                       "API key is invalid"},
        ValidationCase{"body not JSON", 200, "<html>", false, "Validation failed: *"},
        ValidationCase{"body not an object", 200, "[true]", false, "Validation failed: *"},
        ValidationCase{"401", 401, R"({"valid":true})", false, "Invalid API key"},
        ValidationCase{"403", 403, "{}", false, "API key access denied"},
        ValidationCase{"500", 500, "oops", false, "Validation request failed with status 500"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ValidationFailures, NoKeyUnreachableAndSilentService) {
  ServiceStandIn service;
  auto none = run_to_completion(validate_api_key_static(service.http_url(), ""));
  EXPECT_EQ(none.to_json(), (Json{{"valid", false}, {"error", "No API key provided"}}));
  EXPECT_TRUE(service.rest_requests().empty());

  auto unreachable = run_to_completion(
      validate_api_key_static("http://127.0.0.1:" + std::to_string(closed_port()), "k"));
  EXPECT_FALSE(unreachable.valid);
  EXPECT_EQ(unreachable.error.rfind("Validation failed: ", 0), 0u) << unreachable.error;

  service.on_rest("GET", VALIDATE, RestReply{.never_answer = true});
  RestOptions quick;
  quick.validation_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto silent = run_to_completion(validate_api_key_static(service.http_url(), "k", quick));
  EXPECT_EQ(silent.to_json(), (Json{{"valid", false}, {"error", "Validation request timed out"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ValidationTls, VerifiesTheServiceCertificate) {
  ServiceStandIn service(ServiceStandIn::Options{.tls = true});
  service.on_rest("GET", VALIDATE, RestReply{200, R"({"valid":true})"});

  RestOptions trusting;
  trusting.tls.extra_ca_pem = service.ca_cert_pem();
  EXPECT_TRUE(run_to_completion(validate_api_key_static(service.http_url(), "k", trusting)).valid);

  // Without the test authority the certificate is not trusted and no key is sent.
  auto refused = run_to_completion(validate_api_key_static(service.http_url(), "k"));
  EXPECT_FALSE(refused.valid);
  EXPECT_EQ(refused.error.rfind("Validation failed: ", 0), 0u) << refused.error;
  EXPECT_EQ(service.rest_requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------

Task<> tick_until(const bool* finished, int* ticks) {
  while (!*finished) {
    ++*ticks;
    co_await sleep_for(20ms);
  }
}

class RestRequest : public ::testing::Test {
 protected:
  ServiceStandIn service_;
  RestEndpoint target() const { return RestEndpoint{service_.http_url(), "key-9", {}}; }
};

TEST_F(RestRequest, MethodsAreMatchedWithoutCaseAndCarryTheHeaders) {
  service_.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, R"({"ok":true})"});
  auto res =
      run_to_completion(async_request(target(), "PATCH", "/api/v1/edges/E1", Json{{"name", "é"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), (Json{{"ok", true}}));

  service_.on_rest("GET", "/api/v1/todos", RestReply{200, "[]"});
  run_to_completion(async_request(target(), "get", "/api/v1/todos", Json{{"ignored", 1}}));

  auto requests = service_.rest_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-api-key"), "key-9");
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"name", "é"}}));
  EXPECT_EQ(requests[0].body.find("é"), std::string::npos);  // ASCII on the wire
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
}

TEST_F(RestRequest, RefusesBeforeSendingAndReportsFailures) {
  struct Case {
    const char* name;
    RestEndpoint target;
    const char* method;
    const char* error;
  };
  RestEndpoint no_key = target();
  no_key.api_key.clear();
  for (const auto& c :
       {Case{"unknown method", target(), "head", "Unsupported HTTP method: head"},
        Case{"no key", no_key, "get", "Cannot make API request: missing API key"}}) {
    try {
      run_to_completion(async_request(c.target, c.method, "/api/v1/todos"));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(service_.rest_requests().empty());

  service_.on_rest("GET", "/api/v1/todos/T404", RestReply{404, R"({"detail":"Not found"})"});
  try {
    run_to_completion(get_todo(target(), "T404"));
    ADD_FAILURE() << "no error for 404";
  } catch (const RestStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), R"(API request failed with status 404: {"detail":"Not found"})");
  }

  service_.on_rest("GET", "/api/v1/agents", RestReply{200, "not json"});
  EXPECT_THROW(run_to_completion(list_agent_settings(target())), Error);

  RestEndpoint down{"http://127.0.0.1:" + std::to_string(closed_port()), "k", {}};
  EXPECT_THROW(run_to_completion(async_request(down, "get", "/api/v1/todos")), Error);
}

TEST_F(RestRequest, SilentServiceTimesOutWithoutHoldingTheLoop) {
  service_.on_rest("GET", "/api/v1/projects", RestReply{.never_answer = true});
  auto t = target();
  t.options.read_timeout = 400ms;

  asio::io_context io;
  LoopScope scope(io.get_executor());
  int ticks = 0;
  bool finished = false;
  std::string error;
  asio::co_spawn(io, async_request(t, "get", "/api/v1/projects"),
                 [&](std::exception_ptr e, HttpResponse) {
                   finished = true;
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const RestTimeout& ex) {
                     error = ex.what();
                   } catch (const std::exception& ex) {
                     error = std::string("other: ") + ex.what();
                   }
                 });
  spawn_detached(io.get_executor(), tick_until(&finished, &ticks));
  io.run_for(20s);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.rfind("other: ", 0), std::string::npos) << error;
  EXPECT_GT(ticks, 5);  // the loop kept running other work while the request waited
}

// Each operation: what it sends.
struct OperationCase {
  const char* name;
  std::function<Task<Json>(RestEndpoint)> call;
  const char* method;
  const char* path;
  const char* body;  // compact JSON, or "" for none
};

class Operations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(Operations, SendExactPathAndBody) {
  const auto& c = GetParam();
  ServiceStandIn service;
  service.on_rest(c.method, c.path, RestReply{200, R"({"answer":1})"});
  Json out = run_to_completion(c.call(RestEndpoint{service.http_url(), "k", {}}));
  EXPECT_EQ(out, (Json{{"answer", 1}})) << c.name;
  auto requests = service.rest_requests();
  ASSERT_EQ(requests.size(), 1u) << c.name;
  EXPECT_EQ(requests[0].method, c.method) << c.name;
  EXPECT_EQ(requests[0].target, c.path) << c.name;
  EXPECT_EQ(requests[0].body, c.body) << c.name;
}

const Json SETTINGS = {{"id", "A1"}, {"model", "m"}};

INSTANTIATE_TEST_SUITE_P(
    Rest, Operations,
    ::testing::Values(
        OperationCase{"create project",
                      [](RestEndpoint t) { return create_project(t, "P", "d", true); }, "POST",
                      "/api/v1/projects", R"({"name":"P","description":"d","isPublic":true})"},
        OperationCase{"create project defaults",
                      [](RestEndpoint t) { return create_project(t, "P"); }, "POST",
                      "/api/v1/projects", R"({"name":"P","description":"","isPublic":false})"},
        OperationCase{"list projects", [](RestEndpoint t) { return list_projects(t); }, "GET",
                      "/api/v1/projects", ""},
        OperationCase{"delete project", [](RestEndpoint t) { return delete_project(t, "P1"); },
                      "DELETE", "/api/v1/projects/P1", ""},
        OperationCase{"create todo without settings",
                      [](RestEndpoint t) { return create_todo(t, "P1", "do it"); }, "POST",
                      "/api/v1/projects/P1/todos", R"({"content":"do it","agentSettings":null})"},
        OperationCase{"list todos of a project", [](RestEndpoint t) { return list_todos(t, "P1"); },
                      "GET", "/api/v1/projects/P1/todos", ""},
        OperationCase{"list all todos", [](RestEndpoint t) { return list_todos(t, ""); }, "GET",
                      "/api/v1/todos", ""},
        OperationCase{"update todo status",
                      [](RestEndpoint t) { return update_todo_status(t, "T1", "done"); }, "PUT",
                      "/api/v1/todos/T1", R"({"status":"done"})"},
        OperationCase{"get agent settings",
                      [](RestEndpoint t) { return get_agent_settings(t, "A1"); }, "GET",
                      "/api/v1/agents/A1", ""},
        OperationCase{
            "add message, nothing optional",
            [](RestEndpoint t) { return add_message(t, "P1", "hi", SETTINGS); }, "POST",
            "/api/v1/projects/P1/todos",
            R"({"content":"hi","agentSettings":{"id":"A1","model":"m"},"attachments":[]})"},
        OperationCase{"add message, everything",
                      [](RestEndpoint t) {
                        return add_message(t, "P1", "hi", SETTINGS,
                                           AddMessageOptions{"T1", Json::array({{{"id", "f"}}}),
                                                             1700000000000, true});
                      },
                      "POST", "/api/v1/projects/P1/todos",
                      R"({"content":"hi","agentSettings":{"id":"A1","model":"m"},)"
                      R"("attachments":[{"id":"f"}],"todoId":"T1",)"
                      R"("scheduledTimestamp":1700000000000,"allowQueue":true})"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(FindBy, FirstMatchAndNoCallsAfterIt) {
  int calls = 0;
  auto is_b = [&](const std::string& s) {
    ++calls;
    return s.rfind("b", 0) == 0;
  };
  EXPECT_EQ(findBy(std::vector<std::string>{}, is_b), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(findBy(std::vector<std::string>{"a", "b1", "b2", "c"}, is_b), "b1");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(findBy(Json::array({1, 2, 3}), [](const Json& v) { return v.get<int>() > 1; }), 2);
  EXPECT_EQ(findBy(Json::object(), [](const Json&) { return true; }), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The key prompt, with a console that types scripted lines. Before a line is returned, the
// service is told how to answer the validation of that line.

struct ExitCalled {
  int status;
};

class ScriptedConsole : public Console {
 public:
  struct Line {
    std::optional<std::string> text;  // nullopt: Ctrl+C
    RestReply validation;
  };
  ScriptedConsole(ServiceStandIn& service, std::deque<Line> lines)
      : service_(service), lines_(std::move(lines)) {}

  void print(const std::string& line) override { printed.push_back(line); }
  Task<std::optional<std::string>> read_line(std::string prompt) override {
    prompts.push_back(prompt);
    if (lines_.empty()) co_return std::nullopt;
    auto next = std::move(lines_.front());
    lines_.pop_front();
    service_.on_rest("GET", VALIDATE, next.validation);
    co_return next.text;
  }
  [[noreturn]] void exit_process(int status) override { throw ExitCalled{status}; }

  std::vector<std::string> printed;
  std::vector<std::string> prompts;

 private:
  ServiceStandIn& service_;
  std::deque<Line> lines_;
};

const RestReply VALID{200, R"({"valid":true})"};
const RestReply INVALID{401, "{}"};

Task<std::pair<bool, std::string>> ensure(std::string url, std::string key, bool prompt,
                                          Console& console) {
  bool ok = co_await ensure_api_key(url, key, prompt, console);
  co_return std::make_pair(ok, key);
}

TEST(EnsureApiKey, KeepsAValidKeyAndClearsAnInvalidOneWithoutPrompt) {
  ServiceStandIn service;
  ScriptedConsole console(service, {});
  service.on_rest("GET", VALIDATE, VALID);
  EXPECT_EQ(run_to_completion(ensure(service.http_url(), "good", true, console)),
            std::make_pair(true, std::string("good")));
  service.on_rest("GET", VALIDATE, INVALID);
  EXPECT_EQ(run_to_completion(ensure(service.http_url(), "bad", false, console)),
            std::make_pair(false, std::string()));
  EXPECT_TRUE(console.prompts.empty());
  EXPECT_TRUE(console.printed.empty());
}

TEST(EnsureApiKey, AsksUntilAValidKeyIsTyped) {
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE, INVALID);
  ScriptedConsole console(service, {{"   ", INVALID}, {"bad", INVALID}, {"  good \n", VALID}});
  EXPECT_EQ(run_to_completion(ensure(service.http_url(), "stale", true, console)),
            std::make_pair(true, std::string("good")));
  EXPECT_EQ(console.prompts, std::vector<std::string>(3, "API Key: "));
  EXPECT_EQ(console.printed,
            (std::vector<std::string>{"\x1b[93mPlease provide your API key\x1b[0m",
                                      "\x1b[93mNo API key provided. Please try again.\x1b[0m",
                                      "\x1b[91mInvalid API key. Please try again.\x1b[0m"}));
  auto requests = service.rest_requests();
  ASSERT_EQ(requests.size(), 3u);  // the stale key, "bad", "good"; never the blank line
  EXPECT_EQ(requests[2].header("x-api-key"), "good");
}

TEST(EnsureApiKey, InterruptedPromptEndsTheProcessWithStatusOne) {
  ServiceStandIn service;
  ScriptedConsole console(service, {{"bad", INVALID}, {std::nullopt, INVALID}});
  try {
    run_to_completion(ensure(service.http_url(), "", true, console));
    FAIL() << "the process was not ended";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 1);
  }
  ASSERT_GE(console.printed.size(), 2u);
  EXPECT_EQ(console.printed[console.printed.size() - 2], "\nOperation cancelled.");
  EXPECT_EQ(console.printed.back(),
            "\x1b[91m\u274c Error: Unable to obtain a valid API key\x1b[0m");
}

}  // namespace
}  // namespace corvane
