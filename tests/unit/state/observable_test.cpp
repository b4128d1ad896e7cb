#include "state/observable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Change rules of the dictionary: one operation on a starting map, what is stored afterwards,
// what subscribers are told and what the operation answers.

struct ChangeCase {
  const char* name;
  const char* initial;
  const char* op;   // update_value, set_item, delete_item, pop, clear, update
  const char* arg;  // JSON: the map, or [key, value] / [key] / [key, default], or [other, extra]
  const char* stored;
  const char* told;             // JSON list of notification data after the initial call
  const char* answer = "null";  // what pop answers
};

class DictionaryChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(DictionaryChange, StoresAndTellsOnlyWhatChanged) {
  const auto& c = GetParam();
  JsonDictionary dict(Json::parse(c.initial), "t");
  Json told = Json::array();
  bool initial_call = true;
  dict.subscribe([&](const Json& data) {
    if (initial_call) {
      initial_call = false;
      return;
    }
    told.push_back(data);
  });

  Json arg = Json::parse(c.arg);
  Json answer = nullptr;
  std::string op = c.op;
  if (op == "update_value")
    dict.update_value(arg);
  else if (op == "set_item")
    dict.set_item(arg[0], arg[1]);
  else if (op == "delete_item")
    dict.delete_item(arg[0]);
  else if (op == "pop")
    answer = arg.size() > 1 ? dict.pop(arg[0], arg[1]) : dict.pop(arg[0]);
  else if (op == "clear")
    dict.clear();
  else if (op == "update")
    dict.update(arg[0], arg[1]);
  else
    FAIL() << "unknown op " << op;

  EXPECT_EQ(dict.safe_value(), Json::parse(c.stored)) << c.name;
  EXPECT_EQ(dump_utf8(dict.safe_value()), dump_utf8(Json::parse(c.stored))) << c.name << " (order)";
  EXPECT_EQ(told, Json::parse(c.told)) << c.name;
  EXPECT_EQ(answer, Json::parse(c.answer)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DictionaryChange,
    ::testing::Values(
        ChangeCase{"merge tells changed keys only", R"({"a":1,"b":3,"c":4})", "update_value",
                   R"({"a":1,"b":2})", R"({"a":1,"b":2,"c":4})", R"([{"b":2}])"},
        ChangeCase{"new key appended", R"({"a":1})", "update_value", R"({"z":[1]})",
                   R"({"a":1,"z":[1]})", R"([{"z":[1]}])"},
        ChangeCase{"empty map does nothing", R"({"a":1})", "update_value", "{}", R"({"a":1})",
                   "[]"},
        ChangeCase{"null does nothing", R"({"a":1})", "update_value", "null", R"({"a":1})", "[]"},
        ChangeCase{"all equal tells nobody", R"({"a":1,"b":{"x":[1,2]}})", "update_value",
                   R"({"b":{"x":[1,2]}})", R"({"a":1,"b":{"x":[1,2]}})", "[]"},
        ChangeCase{"maps equal whatever their member order", R"({"m":{"a":1,"b":2}})",
                   "update_value", R"({"m":{"b":2,"a":1}})", R"({"m":{"a":1,"b":2}})", "[]"},
        ChangeCase{"list order matters", R"({"l":[1,2]})", "update_value", R"({"l":[2,1]})",
                   R"({"l":[2,1]})", R"([{"l":[2,1]}])"},
        ChangeCase{"absent key given null is no change", R"({"a":1})", "update_value",
                   R"({"x":null})", R"({"a":1})", "[]"},
        ChangeCase{"set_item of null adds the key", R"({"a":1})", "set_item", R"(["x",null])",
                   R"({"a":1,"x":null})", R"([{"x":null}])"},
        ChangeCase{"set_item with the stored value does nothing", R"({"a":1})", "set_item",
                   R"(["a",1])", R"({"a":1})", "[]"},
        ChangeCase{"set_item replaces in place", R"({"a":1,"b":2})", "set_item", R"(["a",5])",
                   R"({"a":5,"b":2})", R"([{"a":5}])"},
        ChangeCase{"delete_item of an absent key does nothing", R"({"a":1})", "delete_item",
                   R"(["x"])", R"({"a":1})", "[]"},
        ChangeCase{"delete_item tells the whole map", R"({"a":1,"b":2})", "delete_item", R"(["a"])",
                   R"({"b":2})", R"([{"b":2}])"},
        ChangeCase{"pop of an absent key answers the default", R"({"a":1})", "pop", R"(["x",5])",
                   R"({"a":1})", "[]", "5"},
        ChangeCase{"pop of an absent key without default answers null", R"({"a":1})", "pop",
                   R"(["x"])", R"({"a":1})", "[]", "null"},
        ChangeCase{"pop removes and tells the whole map", R"({"a":1,"b":2})", "pop", R"(["a",5])",
                   R"({"b":2})", R"([{"b":2}])", "1"},
        ChangeCase{"clear of an empty map tells nobody", "{}", "clear", "null", "{}", "[]"},
        ChangeCase{"clear tells the empty map", R"({"a":1})", "clear", "null", "{}", "[{}]"},
        ChangeCase{"update writes extra over other", R"({"a":1,"b":2})", "update",
                   R"([{"a":1,"b":3},{"b":4}])", R"({"a":1,"b":4})", R"([{"b":4}])"},
        ChangeCase{"update with nothing does nothing", R"({"a":1})", "update", "[{},{}]",
                   R"({"a":1})", "[]"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Observable, PlainValueTellsOnlyRealChanges) {
  JsonObservable obs(Json(1), "plain");
  std::vector<Json> told;
  auto off = obs.subscribe([&](const Json& v) { told.push_back(v); });
  obs.update_value(1);
  obs.set_value(Json::array({1}));
  obs.update_by_fn([](const Json& v) {
    Json next = v;
    next.push_back(2);
    return next;
  });
  EXPECT_EQ(told, (std::vector<Json>{1, Json::array({1}), Json::array({1, 2})}));
  off();
  off();  // a second call is harmless
  obs.update_value(3);
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(obs.safe_value(), 3);
}

// Reading the raw value by reference does not compile, for either kind of observable.
template <typename O>
concept HandsOutItsValue = requires(const O& o) {
  o.value();
};
static_assert(HandsOutItsValue<std::optional<int>>);  // the check itself can say yes
static_assert(!HandsOutItsValue<JsonObservable>);
static_assert(!HandsOutItsValue<JsonDictionary>);

TEST(Observable, CopiesAreDeepAndNotificationsReadOnly) {
  JsonDictionary dict(Json{{"l", Json::array({1})}}, "t");
  Json copy = dict.safe_value();
  copy["l"].push_back(2);
  Json item = dict.safe_get("l");
  item.push_back(3);
  EXPECT_EQ(dict.get_item("l"), Json::array({1}));
  EXPECT_EQ(dict.get("missing", 7), 7);
  EXPECT_THROW(dict.get_item("missing"), Error);
  EXPECT_EQ(dict.keys(), std::vector<std::string>{"l"});
}

TEST(Observable, ThrowingSubscriberIsLoggedAndTheNextRuns) {
  JsonDictionary dict(Json{{"a", 1}}, "t");
  int later = 0;
  dict.subscribe([](const Json&) { throw std::runtime_error("boom"); });
  dict.subscribe([&](const Json&) { ++later; });
  EXPECT_NO_THROW(dict.set_item("a", 2));
  EXPECT_EQ(later, 2);  // initial call and the change
  EXPECT_EQ(dict.get_item("a"), 2);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous subscribers: started on the loop of the changing thread, after it yields.

class AsyncSubscribers : public ::testing::Test {
 protected:
  asio::io_context io_;
  LoopScope scope_{io_.get_executor()};
  JsonDictionary dict_{Json{{"a", 1}}, "edge_config"};
  std::vector<std::pair<std::string, Json>> told_;

  JsonDictionary::AsyncCallback recorder(std::string who) {
    return [this, who](const Json& data) -> Task<> {
      told_.emplace_back(who, data);
      co_return;
    };
  }
  void settle() {
    io_.restart();
    io_.run();
  }
};

TEST_F(AsyncSubscribers, NamedSubscriberSkipsChangesItCaused) {
  dict_.subscribe_async(recorder("edge"), "edge2backend_on_config_change");
  dict_.subscribe_async(recorder("anon"));
  dict_.subscribe_async(recorder("mirror"), "ws_sidecar_config_hook");
  settle();
  ASSERT_EQ(told_.size(), 3u);  // each starts once with the whole value
  EXPECT_EQ(told_[0].second, (Json{{"a", 1}}));
  told_.clear();

  struct Step {
    std::optional<std::string> source;
    std::vector<std::string> expect;
  };
  const std::vector<Step> steps = {
      {"edge2backend_on_config_change", {"anon", "mirror"}},
      {"server_connection", {"edge", "anon", "mirror"}},
      {std::nullopt, {"edge", "anon", "mirror"}},
      {"ws_sidecar_config_hook", {"edge", "anon"}},
  };
  int n = 2;
  for (const auto& step : steps) {
    dict_.update_value(Json{{"a", n++}}, step.source);
    EXPECT_TRUE(told_.empty()) << "subscriber ran before the changer yielded";
    settle();
    std::vector<std::string> who;
    for (auto& [w, data] : told_) {
      who.push_back(w);
      EXPECT_EQ(data, (Json{{"a", n - 1}}));
    }
    EXPECT_EQ(who, step.expect) << (step.source ? *step.source : "no source");
    told_.clear();
  }
}

TEST_F(AsyncSubscribers, SameNameReplacesAndOldHandleRemovesNothing) {
  auto first = dict_.subscribe_async(recorder("first"), "hook");
  auto second = dict_.subscribe_async(recorder("second"), "hook");
  EXPECT_EQ(dict_.subscriber_count(), 1u);
  first();
  EXPECT_EQ(dict_.subscriber_count(), 1u);
  settle();
  told_.clear();
  dict_.set_item("a", 9);
  settle();
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].first, "second");
  second();
  EXPECT_EQ(dict_.subscriber_count(), 0u);
}

TEST_F(AsyncSubscribers, FailingTaskDoesNotStopTheOthers) {
  dict_.subscribe_async([](const Json&) -> Task<> {
    throw std::runtime_error("task failed");
    co_return;
  });
  dict_.subscribe_async([](const Json&) -> Task<> { throw std::runtime_error("sync part"); });
  dict_.subscribe_async(recorder("ok"));
  dict_.set_item("a", 2);
  EXPECT_NO_THROW(settle());
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[1].second, (Json{{"a", 2}}));
}

TEST_F(AsyncSubscribers, DataOutlivesTheChangeUntilTheTaskEnds) {
  dict_.subscribe_async([this](const Json& data) -> Task<> {
    co_await sleep_for(1ms);
    told_.emplace_back("late", data);  // read after later changes replaced the value
  });
  settle();
  told_.clear();
  dict_.set_item("a", 2);
  dict_.set_item("a", 3);
  dict_.clear();
  settle();
  ASSERT_EQ(told_.size(), 3u);
  EXPECT_EQ(told_[0].second, (Json{{"a", 2}}));
  EXPECT_EQ(told_[1].second, (Json{{"a", 3}}));
  EXPECT_EQ(told_[2].second, Json::object());
}

TEST(Observable, WithoutALoopAsyncSubscribersMissTheChangeButSyncOnesRun) {
  JsonDictionary dict(Json{{"a", 1}}, "t");
  int sync_calls = 0;
  int async_calls = 0;
  dict.subscribe([&](const Json&) { ++sync_calls; });
  dict.subscribe_async([&](const Json&) -> Task<> {
    ++async_calls;
    co_return;
  });
  EXPECT_NO_THROW(dict.set_item("a", 2));
  EXPECT_EQ(sync_calls, 2);
  EXPECT_EQ(async_calls, 0);
  EXPECT_EQ(dict.subscriber_count(), 2u);  // the subscription stays
}

// ---------------------------------------------------------------------------------------------
// Debounced whole-map notice of delete_item.

struct DebounceCase {
  const char* name;
  std::vector<double> changes;
  std::vector<double> told;
};

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(Debounce, HoldsBackNoticesCloserThanTheInterval) {
  DebounceStep step;
  std::vector<double> told;
  auto fire_due = [&](double until) {
    if (auto d = step.deadline(); d && *d <= until) {
      told.push_back(*d);
      step.fired(*d);
    }
  };
  for (double t : GetParam().changes) {
    fire_due(t);
    if (step.on_change(t)) told.push_back(t);
  }
  fire_due(1e9);
  ASSERT_EQ(told.size(), GetParam().told.size()) << GetParam().name;
  for (std::size_t i = 0; i < told.size(); ++i)
    EXPECT_NEAR(told[i], GetParam().told[i], 1e-9) << GetParam().name << " #" << i;
}

INSTANTIATE_TEST_SUITE_P(
    Timing, Debounce,
    ::testing::Values(
        DebounceCase{"first change tells at once", {5.0}, {5.0}},
        DebounceCase{"later change replaces the held one", {0, 0.01, 0.03}, {0, 0.08}},
        DebounceCase{"change after the interval tells at once and drops the held one",
                     {0, 0.04, 0.06},
                     {0, 0.06}},
        DebounceCase{"exactly the interval tells at once", {0, 0.05}, {0, 0.05}},
        DebounceCase{
            "held notice counts as the last one", {0, 0.02, 0.1, 0.3}, {0, 0.07, 0.15, 0.3}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ObservableDebounce, HeldBackNoticeCarriesTheWholeMapAndImmediateOnesCancelIt) {
  asio::io_context io;
  LoopScope scope(io.get_executor());
  double now = 0;
  JsonDictionary dict(Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "t", [&] { return now; });
  std::vector<Json> told;
  dict.subscribe([&](const Json& v) { told.push_back(v); });
  told.clear();

  dict.delete_item("a");  // at 0: at once
  now = 0.01;
  dict.delete_item("b");  // held
  now = 0.03;
  dict.delete_item("c");  // replaces the held one
  ASSERT_EQ(told.size(), 1u);
  now = 0.08;
  io.run_for(5s);  // ends once the timers have fired
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], (Json{{"d", 4}}));

  // A held notice is dropped by any immediate one.
  now = 0.09;
  dict.set_item("e", 5);
  now = 0.10;
  dict.delete_item("e");  // held: 0.02 after the last debounced notice at 0.08
  dict.set_item("f", 6);  // immediate, supersedes it
  io.restart();
  io.run_for(5s);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_EQ(told[2], (Json{{"e", 5}}));
  EXPECT_EQ(told[3], (Json{{"f", 6}}));
}

// ---------------------------------------------------------------------------------------------
// Registry.

TEST(ObservableRegistry, CreateKeepsTheFirstInstanceAndRemoveOnlyUnregisters) {
  auto& reg = observable_registry();
  reg.remove("test_reg");
  auto first = reg.create_dictionary<Json>("test_reg", Json{{"a", 1}});
  auto again = reg.create("test_reg", Json{{"a", 2}, {"b", 3}});
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(first->safe_value(), (Json{{"a", 1}}));
  EXPECT_EQ(reg.get_as<JsonDictionary>("test_reg"), first);
  EXPECT_EQ(reg.get_as<ObservableDictionary<int*>>("test_reg"), nullptr);
  EXPECT_THROW(reg.create_dictionary<int*>("test_reg"), Error);

  reg.remove("test_reg");
  EXPECT_EQ(reg.get("test_reg"), nullptr);
  first->set_item("a", 5);  // holders keep using it
  EXPECT_EQ(first->get_item("a"), 5);
  auto fresh = reg.create("test_reg", Json{{"z", 0}});
  EXPECT_NE(fresh.get(), first.get());
  reg.remove("test_reg");

  auto plain = reg.create("test_plain", Json(3));
  EXPECT_NE(std::dynamic_pointer_cast<JsonObservable>(plain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<JsonDictionary>(plain), nullptr);
  reg.remove("test_plain");
}

TEST(ObservableRegistry, ReferenceMapsCompareByIdentity) {
  struct Manager {
    int n;
  };
  Manager m1{1}, m2{1};
  ObservableDictionary<Manager*> managers({}, "active_sync_managers");
  std::vector<std::size_t> sizes;
  managers.subscribe(
      [&](const ObservableDictionary<Manager*>::Map& m) { sizes.push_back(m.size()); });
  managers.set_item("/w", &m1);
  managers.set_item("/w", &m1);  // same object: no change
  managers.set_item("/w", &m2);  // equal content, other object: a change
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 1, 1}));
  auto copy = managers.safe_value();
  EXPECT_EQ(copy.at("/w"), &m2);  // a copy names the same manager
  EXPECT_EQ(managers.pop("/w"), &m2);
  EXPECT_EQ(managers.pop("/w"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Changes from two loop threads while a third thread reads.

TEST(ObservableThreads, ConcurrentChangesAndReadsStayConsistent) {
  auto dict = std::make_shared<JsonDictionary>(Json{{"shared", 0}}, "threads");
  constexpr int kRounds = 300;
  std::atomic<int> sync_told{0};
  std::atomic<int> async_told{0};
  dict->subscribe([&](const Json& data) {
    EXPECT_TRUE(data.is_object());
    ++sync_told;
  });

  LoopThread a("obs-a"), b("obs-b");
  std::atomic<bool> wrong_thread{false};
  auto work = [&](LoopThread& self, const std::string& key) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(self.executor(), [&, done, key] {
      dict->subscribe_async(
          [&](const Json&) -> Task<> {
            // Runs on the loop of whichever thread made the change, never elsewhere.
            auto id = std::this_thread::get_id();
            if (id != a.id() && id != b.id()) wrong_thread = true;
            ++async_told;
            co_return;
          },
          key);
      for (int i = 0; i < kRounds; ++i) {
        dict->update_by_fn([](const Json& v) {
          Json next = v;
          next["shared"] = next["shared"].get<int>() + 1;
          return next;
        });
        dict->set_item(key, i);
        dict->update_value(Json{{key + "_tmp", i}}, key);
        dict->delete_item(key + "_tmp");
        (void)dict->pop(key + "_gone");
      }
      done->set_value();
    });
    return finished;
  };
  auto fa = work(a, "a");
  auto fb = work(b, "b");
  // Meanwhile this thread reads.
  while (fa.wait_for(0s) != std::future_status::ready ||
         fb.wait_for(0s) != std::future_status::ready) {
    Json snap = dict->safe_value();
    EXPECT_TRUE(snap.contains("shared"));
    (void)dict->keys();
    (void)dict->contains("a");
    (void)dict->get("b", -1);
    std::this_thread::yield();
  }
  // Let the pending subscriber tasks and held notices run out on both loops.
  auto drain = [](LoopThread& t) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    spawn_detached(t.executor(), [done]() -> Task<> {
      co_await sleep_for(150ms);
      done->set_value();
    }());
    return f;
  };
  auto da = drain(a);
  auto db = drain(b);
  ASSERT_EQ(da.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(db.wait_for(10s), std::future_status::ready);
  a.stop();
  b.stop();
  a.join();
  b.join();

  EXPECT_EQ(dict->get_item("shared"), 2 * kRounds);  // no increment lost
  EXPECT_EQ(dict->get_item("a"), kRounds - 1);
  EXPECT_EQ(dict->get_item("b"), kRounds - 1);
  EXPECT_GT(sync_told.load(), 4 * kRounds);
  EXPECT_GT(async_told.load(), 0);
  EXPECT_FALSE(wrong_thread.load());
}

}  // namespace
}  // namespace corvane
