#pragma once
// Watchable shared state: `Observable<T>` tells its subscribers when its value changes,
// `ObservableDictionary<V>` (a map from text keys to V, in insertion order) tells them only the
// keys that changed, and `observable_registry()` makes each named observable one shared instance.
//
// Values are immutable snapshots swapped under the observable's own lock, so readers on any
// thread get consistent copies and notification data stays valid for as long as a subscriber
// task needs it. The lock is never held while a subscriber runs (a subscriber may change the
// observable again). Synchronous subscribers run inside the changing call; asynchronous ones are
// started as tasks on the loop of the thread that made the change.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

// Removes one subscription; may be called any number of times, from any thread.
using Unsubscribe = std::function<void()>;

// Seconds on a monotonic scale; observables read it only on the debounced path.
using ObservableClock = std::function<double()>;

// Maps compare regardless of member order, lists element by element, numbers by value.
bool content_equal(const Json& a, const Json& b);

// References (sync managers) are equal only when they are the same object.
template <typename T>
bool content_equal(const T& a, const T& b) {
  return a == b;
}

template <typename V>
bool content_equal(const nlohmann::ordered_map<std::string, V>& a,
                   const nlohmann::ordered_map<std::string, V>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !content_equal(v, it->second)) return false;
  }
  return true;
}

// The held-back whole-map notice of `delete_item`, as a step function of time (seconds): a
// change less than `interval` after the last debounced notice is held back until `interval`
// after the change (a later change replaces it); otherwise it is told at once.
// Not thread-safe; the observable calls it under its lock.
class DebounceStep {
 public:
  explicit DebounceStep(double interval = 0.05) : interval_(interval) {}

  // A change at `now`: true when it is to be told at once (dropping any held-back notice),
  // false when it is held back until `deadline()`.
  bool on_change(double now);
  // When the held-back notice is due, if one is pending.
  std::optional<double> deadline() const { return deadline_; }
  // The held-back notice went out at `now`.
  void fired(double now);
  // An immediate notice superseded the held-back one.
  void cancel() { deadline_.reset(); }

 private:
  double interval_;
  std::optional<double> last_;
  std::optional<double> deadline_;
};

namespace detail {

void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warning(const std::string& text);
void log_error(const std::string& text);
bool debug_enabled();

double steady_seconds();

// Starts `run` as a task on `ex` once the caller has yielded to the loop; failures of the task
// are logged as failures of observable `name`'s subscriber. Throws when there is no loop.
void start_subscriber_task(const std::optional<Executor>& ex, const std::string& name,
                           std::function<Task<>()> run);

// Runs `fn` on `ex` after `seconds`. Nothing cancels it: the observable ignores a firing that a
// later change has superseded, which keeps every other thread away from the timer.
void schedule_after(const Executor& ex, double seconds, std::function<void()> fn);

inline std::string describe(const Json& v) { return py_repr(v); }
template <typename V>
std::string describe(const nlohmann::ordered_map<std::string, V>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& kv : m) {
    if (!first) out += ", ";
    first = false;
    out += py_repr(Json(kv.first)) + ": <object>";
  }
  return out + "}";
}
template <typename T>
std::string describe(const T&) {
  return "<object>";
}

}  // namespace detail

// What the registry hands out; the value type is known to the caller.
class ObservableBase {
 public:
  virtual ~ObservableBase() = default;
  const std::string& name() const { return name_; }

 protected:
  explicit ObservableBase(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A named value with subscribers. Shared (shared_ptr) by everyone who watches it; every member
// may be called from any thread.
template <typename T>
class Observable : public ObservableBase {
 public:
  using value_type = T;
  using SyncCallback = std::function<void(const T&)>;
  // The argument stays valid until the returned task ends.
  using AsyncCallback = std::function<Task<>(const T&)>;

  explicit Observable(T initial, std::string name = "unnamed", ObservableClock clock = {})
      : ObservableBase(std::move(name)), state_(std::make_shared<State>()) {
    state_->name = name_;
    state_->value = std::make_shared<const T>(std::move(initial));
    state_->clock = clock ? std::move(clock) : ObservableClock(&detail::steady_seconds);
    if (detail::debug_enabled())
      detail::log_debug("Created observable '" + name_ +
                        "' with initial value: " + detail::describe(*state_->value));
  }
  ~Observable() override {
    std::lock_guard lock(state_->mutex);
    cancel_pending_locked();
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // A deep copy of the current value.
  T safe_value() const { return *snapshot(); }

  // The current value as an immutable snapshot: no copy, safe to keep and read on any thread.
  std::shared_ptr<const T> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The raw value is never handed out by reference: read `safe_value`, `snapshot` or `safe_get`.
  const T& value() const = delete;
  // Assignment: `update_value` with no source.
  void set_value(T new_value) { update_value(std::move(new_value)); }

  virtual void update_value(T new_value, std::optional<std::string> source = std::nullopt) {
    commit(std::move(new_value), std::move(source), true, nullptr);
  }

  // `update_value(fn(current))`, atomically: when another change lands while `fn` runs, `fn` is
  // called again on the newer value.
  void update_by_fn(const std::function<T(const T&)>& fn) {
    for (;;) {
      auto current = snapshot();
      if (commit(fn(*current), std::nullopt, true, current.get())) return;
    }
  }

  // Registers `callback` and calls it once at once with the current value.
  Unsubscribe subscribe(SyncCallback callback) {
    auto entry = std::make_shared<SyncEntry>(SyncEntry{next_id(), std::move(callback)});
    std::shared_ptr<const T> current;
    {
      std::lock_guard lock(state_->mutex);
      state_->sync.push_back(entry);
      current = state_->value;
    }
    try {
      entry->fn(*current);
    } catch (...) {
      detail::log_error("Error in initial sync callback for observable '" + name_ +
                        "': " + current_exception_message());
    }
    return make_unsubscribe(entry->id);
  }

  // Registers `callback` (replacing every subscription of the same non-empty `name`) and starts
  // it once with the current value on the calling thread's loop. A change whose source equals
  // `name` is not told to it.
  Unsubscribe subscribe_async(AsyncCallback callback, std::string name = {}) {
    auto entry =
        std::make_shared<AsyncEntry>(AsyncEntry{next_id(), std::move(name), std::move(callback)});
    std::shared_ptr<const T> current;
    {
      std::lock_guard lock(state_->mutex);
      auto& list = state_->async;
      if (!entry->name.empty())
        std::erase_if(list, [&](const auto& e) { return e->name == entry->name; });
      list.push_back(entry);
      current = state_->value;
    }
    try {
      start(name_, entry, current, current_executor());
    } catch (...) {
      detail::log_error("Error in initial async callback for observable '" + name_ +
                        "': " + current_exception_message());
    }
    return make_unsubscribe(entry->id);
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sync.size() + state_->async.size();
  }

 protected:
  struct SyncEntry {
    std::uint64_t id;
    SyncCallback fn;
  };
  struct AsyncEntry {
    std::uint64_t id;
    std::string name;
    AsyncCallback fn;
  };
  using SyncList = std::vector<std::shared_ptr<SyncEntry>>;
  using AsyncList = std::vector<std::shared_ptr<AsyncEntry>>;

  // Shared with unsubscribe handles and timers, which may outlive the observable.
  struct State {
    mutable std::mutex mutex;
    std::string name;
    std::shared_ptr<const T> value;
    SyncList sync;
    AsyncList async;
    ObservableClock clock;
    DebounceStep debounce;
    std::uint64_t pending_generation = 0;
  };

  // One notification ready to go out: the data and the subscribers as they were at the change.
  struct Delivery {
    std::shared_ptr<const T> data;
    std::optional<std::string> source;
    SyncList sync;
    AsyncList async;
  };

  // Replaces the value when it differs. With `expected`, only if the value is still that
  // snapshot (false otherwise).
  virtual bool commit(T new_value, std::optional<std::string> source, bool /*notify*/,
                      const T* expected) {
    Delivery d;
    {
      std::lock_guard lock(state_->mutex);
      if (expected && state_->value.get() != expected) return false;
      if (content_equal(*state_->value, new_value)) {
        detail::log_warning("No change in value for observable '" + name_ + "'");
        return true;
      }
      state_->value = std::make_shared<const T>(std::move(new_value));
      d = prepare_locked(state_->value, std::move(source));
    }
    deliver(d, current_executor());
    return true;
  }

  // Under the lock: an immediate notice supersedes a held-back one; takes the subscriber lists.
  Delivery prepare_locked(std::shared_ptr<const T> data, std::optional<std::string> source) {
    cancel_pending_locked();
    return Delivery{std::move(data), std::move(source), state_->sync, state_->async};
  }

  void cancel_pending_locked() {
    state_->debounce.cancel();
    ++state_->pending_generation;
  }

  // Without the lock: tells every subscriber, in registration order.
  void deliver(const Delivery& d, const std::optional<Executor>& ex) const {
    deliver(name_, d, ex);
  }
  static void deliver(const std::string& name, const Delivery& d,
                      const std::optional<Executor>& ex) {
    detail::log_debug("Observable '" + name + "' changed, notifying observers");
    for (const auto& e : d.sync) {
      try {
        e->fn(*d.data);
      } catch (...) {
        detail::log_error("Error in sync callback for observable '" + name +
                          "': " + current_exception_message());
      }
    }
    for (const auto& e : d.async) {
      if (d.source && !e->name.empty() && e->name == *d.source) {
        detail::log_debug("Skipping callback '" + e->name + "' as it's the source of the change");
        continue;
      }
      try {
        start(name, e, d.data, ex);
      } catch (...) {
        detail::log_error("Error scheduling async callback for observable '" + name +
                          "': " + current_exception_message());
      }
    }
  }

  static void start(const std::string& name, const std::shared_ptr<AsyncEntry>& e,
                    std::shared_ptr<const T> data, const std::optional<Executor>& ex) {
    detail::start_subscriber_task(ex, name,
                                  [e, data = std::move(data)]() -> Task<> { return e->fn(*data); });
  }

  // The held-back whole-value notice (see DebounceStep).
  void debounced_notify() {
    auto ex = current_executor();
    std::optional<Delivery> now_delivery;
    {
      std::lock_guard lock(state_->mutex);
      double now = state_->clock();
      if (state_->debounce.on_change(now) || !ex) {
        // With no loop to hold the notice back on, telling at once loses nothing.
        now_delivery = prepare_locked(state_->value, std::nullopt);
        if (!ex) state_->debounce.fired(now);
      } else {
        std::uint64_t generation = ++state_->pending_generation;
        std::weak_ptr<State> weak = state_;
        double delay = *state_->debounce.deadline() - now;
        detail::schedule_after(*ex, delay,
                               [weak, generation, ex] { fire_pending(weak, generation, *ex); });
      }
    }
    if (now_delivery) deliver(*now_delivery, ex);
  }

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }

  std::shared_ptr<State> state_;

 private:
  static void fire_pending(const std::weak_ptr<State>& weak, std::uint64_t generation,
                           const Executor& ex) {
    auto state = weak.lock();
    if (!state) return;  // the observable is gone
    Delivery d;
    {
      std::lock_guard lock(state->mutex);
      if (generation != state->pending_generation || !state->debounce.deadline()) return;
      state->debounce.fired(state->clock());
      d = Delivery{state->value, std::nullopt, state->sync, state->async};
    }
    deliver(state->name, d, ex);
  }

  Unsubscribe make_unsubscribe(std::uint64_t id) {
    std::weak_ptr<State> weak = state_;
    return [weak, id] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      std::erase_if(state->sync, [id](const auto& e) { return e->id == id; });
      std::erase_if(state->async, [id](const auto& e) { return e->id == id; });
    };
  }
};

// How a dictionary's map is held: a JSON object for JSON values, an insertion-ordered map for
// anything else (references to long-lived objects, compared by identity).
template <typename V>
struct DictionaryTraits {
  using Map = nlohmann::ordered_map<std::string, V>;
  static Map empty() { return {}; }
  static bool null_or_empty(const Map& m) { return m.empty(); }
  static V null() { return V{}; }
  static const V* find(const Map& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
  static void set(Map& m, const std::string& k, V v) { m[k] = std::move(v); }
  static void erase(Map& m, const std::string& k) { m.erase(k); }
  static std::size_t size(const Map& m) { return m.size(); }
  template <typename F>
  static void for_each(const Map& m, F&& f) {
    for (const auto& kv : m) f(kv.first, kv.second);
  }
};

template <>
struct DictionaryTraits<Json> {
  using Map = Json;
  static Map empty() { return Json::object(); }
  static bool null_or_empty(const Map& m) { return m.is_null() || (m.is_object() && m.empty()); }
  static Json null() { return nullptr; }
  static const Json* find(const Map& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &*it;
  }
  static void set(Map& m, const std::string& k, Json v) { m[k] = std::move(v); }
  static void erase(Map& m, const std::string& k) { m.erase(k); }
  static std::size_t size(const Map& m) { return m.size(); }
  template <typename F>
  static void for_each(const Map& m, F&& f) {
    for (auto it = m.begin(); it != m.end(); ++it) f(it.key(), it.value());
  }
};

// A map-valued observable that tells subscribers only the keys that changed (or, after a
// removal, the whole map). Shared like `Observable`; every member may be called from any thread.
template <typename V>
class ObservableDictionary : public Observable<typename DictionaryTraits<V>::Map> {
  using Traits = DictionaryTraits<V>;
  using Base = Observable<typename Traits::Map>;

 public:
  using Map = typename Traits::Map;
  using mapped_type = V;

  explicit ObservableDictionary(Map initial = Traits::empty(), std::string name = "unnamed",
                                ObservableClock clock = {})
      : Base(checked(std::move(initial)), std::move(name), std::move(clock)) {}

  // Merges the keys of `new_value` whose values differ (an absent key counts as null) and tells
  // subscribers exactly those. Null or an empty map does nothing.
  void update_value(Map new_value, std::optional<std::string> source = std::nullopt) override {
    update_value(std::move(new_value), std::move(source), true);
  }
  void update_value(Map new_value, std::optional<std::string> source, bool notify) {
    commit(std::move(new_value), std::move(source), notify, nullptr);
  }

  // The value under `key`; throws when the key is absent.
  V get_item(const std::string& key) const {
    auto snap = this->snapshot();
    if (const V* v = Traits::find(*snap, key)) return *v;
    throw Error("Key '" + key + "' not found in observable '" + this->name_ + "'");
  }
  V get(const std::string& key, V fallback = Traits::null()) const {
    auto snap = this->snapshot();
    if (const V* v = Traits::find(*snap, key)) return *v;
    return fallback;
  }
  // Copies are deep for data; a copied reference still names the same object.
  V safe_get(const std::string& key, V fallback = Traits::null()) const {
    return get(key, std::move(fallback));
  }
  bool contains(const std::string& key) const {
    return Traits::find(*this->snapshot(), key) != nullptr;
  }
  std::size_t size() const { return Traits::size(*this->snapshot()); }

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    Traits::for_each(*this->snapshot(), [&](const std::string& k, const V&) { out.push_back(k); });
    return out;
  }
  std::vector<V> values() const {
    std::vector<V> out;
    Traits::for_each(*this->snapshot(), [&](const std::string&, const V& v) { out.push_back(v); });
    return out;
  }
  std::vector<std::pair<std::string, V>> items() const {
    std::vector<std::pair<std::string, V>> out;
    Traits::for_each(*this->snapshot(),
                     [&](const std::string& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  // Stores `value` under `key` unless it is already there; tells {key: value}.
  void set_item(const std::string& key, V value) {
    typename Base::Delivery d;
    {
      std::lock_guard lock(this->state_->mutex);
      const Map& current = *this->state_->value;
      if (const V* old = Traits::find(current, key); old && content_equal(*old, value)) return;
      auto next = std::make_shared<Map>(current);
      Traits::set(*next, key, value);
      this->state_->value = std::move(next);
      auto change = std::make_shared<Map>(Traits::empty());
      Traits::set(*change, key, std::move(value));
      d = this->prepare_locked(std::move(change), std::nullopt);
    }
    this->deliver(d, current_executor());
  }

  // Removes `key` if present and tells the whole map, debounced.
  void delete_item(const std::string& key) {
    {
      std::lock_guard lock(this->state_->mutex);
      const Map& current = *this->state_->value;
      if (!Traits::find(current, key)) return;
      auto next = std::make_shared<Map>(current);
      Traits::erase(*next, key);
      this->state_->value = std::move(next);
    }
    this->debounced_notify();
  }

  // Removes `key` and tells the whole new map; answers the removed value, or `fallback` (with no
  // change) when the key is absent.
  V pop(const std::string& key, V fallback = Traits::null()) {
    typename Base::Delivery d;
    V removed;
    {
      std::lock_guard lock(this->state_->mutex);
      const Map& current = *this->state_->value;
      const V* old = Traits::find(current, key);
      if (!old) return fallback;
      removed = *old;
      auto next = std::make_shared<Map>(current);
      Traits::erase(*next, key);
      this->state_->value = next;
      d = this->prepare_locked(std::move(next), std::nullopt);
    }
    this->deliver(d, current_executor());
    return removed;
  }

  // Empties a non-empty map and tells the empty map.
  void clear() {
    typename Base::Delivery d;
    {
      std::lock_guard lock(this->state_->mutex);
      if (Traits::size(*this->state_->value) == 0) return;
      this->state_->value = std::make_shared<const Map>(Traits::empty());
      d = this->prepare_locked(this->state_->value, std::nullopt);
    }
    this->deliver(d, current_executor());
  }

  // `other`, then `extra` written over it, merged as by `update_value` (no source).
  void update(const Map& other, const Map& extra = Traits::empty()) {
    if (Traits::null_or_empty(other) && Traits::null_or_empty(extra)) return;
    Map merged = Traits::empty();
    Traits::for_each(other, [&](const std::string& k, const V& v) { Traits::set(merged, k, v); });
    Traits::for_each(extra, [&](const std::string& k, const V& v) { Traits::set(merged, k, v); });
    update_value(std::move(merged));
  }

 protected:
  bool commit(Map new_value, std::optional<std::string> source, bool notify,
              const Map* expected) override {
    if (Traits::null_or_empty(new_value)) return true;
    check_map(new_value);
    typename Base::Delivery d;
    {
      std::lock_guard lock(this->state_->mutex);
      if (expected && this->state_->value.get() != expected) return false;
      const Map& current = *this->state_->value;
      auto change = std::make_shared<Map>(Traits::empty());
      Traits::for_each(new_value, [&](const std::string& k, const V& v) {
        const V* old = Traits::find(current, k);
        if (!content_equal(old ? *old : Traits::null(), v)) Traits::set(*change, k, v);
      });
      if (Traits::size(*change) == 0) {
        detail::log_info("No actual changes for observable '" + this->name_ + "'");
        return true;
      }
      auto next = std::make_shared<Map>(current);
      Traits::for_each(*change,
                       [&](const std::string& k, const V& v) { Traits::set(*next, k, v); });
      this->state_->value = std::move(next);
      if (!notify) return true;
      d = this->prepare_locked(std::move(change), std::move(source));
    }
    this->deliver(d, current_executor());
    return true;
  }

 private:
  static void check_map(const Map& m) {
    if constexpr (std::is_same_v<Map, Json>) {
      if (!m.is_object())
        throw Error("ObservableDictionary value must be a map, got " + py_repr(m));
    }
  }
  static Map checked(Map initial) {
    if (Traits::null_or_empty(initial)) return Traits::empty();
    check_map(initial);
    return initial;
  }
};

using JsonObservable = Observable<Json>;
using JsonDictionary = ObservableDictionary<Json>;

// The process-wide table of named observables. Every member may be called from any thread.
class ObservableRegistry {
 public:
  // A dictionary when `initial` is a map, a plain observable otherwise. An existing name answers
  // the existing observable, whatever `initial` holds.
  std::shared_ptr<ObservableBase> create(const std::string& name, Json initial);

  // The dictionary of V named `name`, created with `initial` when new. Throws when the name
  // holds an observable of another kind.
  template <typename V>
  std::shared_ptr<ObservableDictionary<V>> create_dictionary(
      const std::string& name,
      typename ObservableDictionary<V>::Map initial = DictionaryTraits<V>::empty()) {
    return typed<ObservableDictionary<V>>(name, add(name, [&] {
                                            return std::make_shared<ObservableDictionary<V>>(
                                                std::move(initial), name);
                                          }));
  }

  template <typename T>
  std::shared_ptr<Observable<T>> create_value(const std::string& name, T initial) {
    return typed<Observable<T>>(
        name, add(name, [&] { return std::make_shared<Observable<T>>(std::move(initial), name); }));
  }

  // Null when the name is not registered.
  std::shared_ptr<ObservableBase> get(const std::string& name) const;

  // Null when the name is not registered or holds another kind.
  template <typename O>
  std::shared_ptr<O> get_as(const std::string& name) const {
    return std::dynamic_pointer_cast<O>(get(name));
  }

  // Unregisters the name; holders keep using the observable as it is.
  void remove(const std::string& name);

 private:
  std::shared_ptr<ObservableBase> add(const std::string& name,
                                      const std::function<std::shared_ptr<ObservableBase>()>& make);

  template <typename O>
  static std::shared_ptr<O> typed(const std::string& name, std::shared_ptr<ObservableBase> o) {
    auto cast = std::dynamic_pointer_cast<O>(o);
    if (!cast) throw Error("Observable '" + name + "' holds another kind of value");
    return cast;
  }

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ObservableBase>> observables_;
};

// The one registry of the process.
ObservableRegistry& observable_registry();

}  // namespace corvane
