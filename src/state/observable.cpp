#include "state/observable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "core/logging.hpp"

namespace corvane {

bool content_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !content_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!content_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool DebounceStep::on_change(double now) {
  if (last_ && now - *last_ < interval_) {
    deadline_ = now + interval_;
    return false;
  }
  deadline_.reset();
  last_ = now;
  return true;
}

void DebounceStep::fired(double now) {
  deadline_.reset();
  last_ = now;
}

namespace detail {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-observable");
  return l;
}

}  // namespace

void log_debug(const std::string& text) { logger()->debug(text); }
void log_info(const std::string& text) { logger()->info(text); }
void log_warning(const std::string& text) { logger()->warn(text); }
void log_error(const std::string& text) { logger()->error(text); }
bool debug_enabled() { return logger()->should_log(spdlog::level::debug); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void start_subscriber_task(const std::optional<Executor>& ex, const std::string& name,
                           std::function<Task<>()> run) {
  if (!ex) throw Error("no running event loop in this thread");
  // Posted, so the task begins only after the changing code has yielded to the loop.
  asio::post(*ex, [ex = *ex, name, run = std::move(run)]() mutable {
    asio::co_spawn(ex, std::move(run), [name](std::exception_ptr ep) {
      log_task_failure(logger(), "Error in async callback for observable '" + name + "': ", ep);
    });
  });
}

void schedule_after(const Executor& ex, double seconds, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(
      ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(seconds < 0 ? 0 : seconds)));
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

}  // namespace detail

std::shared_ptr<ObservableBase> ObservableRegistry::create(const std::string& name, Json initial) {
  if (initial.is_object()) return create_dictionary<Json>(name, std::move(initial));
  return add(name, [&] { return std::make_shared<JsonObservable>(std::move(initial), name); });
}

std::shared_ptr<ObservableBase> ObservableRegistry::add(
    const std::string& name, const std::function<std::shared_ptr<ObservableBase>()>& make) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = observables_.find(name); it != observables_.end()) {
      detail::log_warning("Observable '" + name + "' already exists, returning existing instance");
      return it->second;
    }
  }
  // Built outside the lock (it logs); a racing creator of the same name wins and this one is
  // dropped, so every caller still gets the one registered instance.
  auto made = make();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = observables_.emplace(name, std::move(made));
  if (!inserted)
    detail::log_warning("Observable '" + name + "' already exists, returning existing instance");
  return it->second;
}

std::shared_ptr<ObservableBase> ObservableRegistry::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = observables_.find(name);
  return it == observables_.end() ? nullptr : it->second;
}

void ObservableRegistry::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  observables_.erase(name);
}

ObservableRegistry& observable_registry() {
  static ObservableRegistry registry;
  return registry;
}

}  // namespace corvane
