#include "fakes/fake_watcher.hpp"

#include <stdexcept>

#include "core/error.hpp"

namespace corvane::testing {

class FakeWatchers::Watcher final : public platform::FileWatcher {
 public:
  explicit Watcher(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  ~Watcher() override { line_->alive = false; }

  // Never times out: an empty set tells its owner nothing.
  Task<platform::ChangeSet> next(std::chrono::milliseconds) override {
    for (;;) {
      if (line_->failure) throw Error(*std::exchange(line_->failure, std::nullopt));
      if (!line_->sets.empty()) {
        platform::ChangeSet set = std::move(line_->sets.front());
        line_->sets.pop_front();
        co_return set;
      }
      auto arrived = std::make_shared<AsyncEvent>();
      line_->arrived = arrived;
      co_await arrived->wait();
    }
  }

 private:
  std::shared_ptr<Line> line_;
};

void FakeWatchers::Line::wake() {
  if (auto a = std::exchange(arrived, nullptr)) a->set();
}

platform::OpenFileWatcher FakeWatchers::opener() {
  return [this](std::string root, platform::FileWatcherOptions options) {
    return open_one(this, std::move(root), std::move(options));
  };
}

Task<std::unique_ptr<platform::FileWatcher>> FakeWatchers::open_one(
    FakeWatchers* self, std::string root, platform::FileWatcherOptions options) {
  if (self->before_open) self->before_open(root);
  auto line = std::make_shared<Line>();
  line->options = std::move(options);
  self->lines_.push_back(line);
  co_return std::make_unique<Watcher>(std::move(line));
}

bool FakeWatchers::waiting() const {
  return !lines_.empty() && lines_.back()->sets.empty() && lines_.back()->arrived &&
         !lines_.back()->arrived->is_set();
}

void FakeWatchers::hand_over(std::vector<platform::FileChange> changes) {
  if (lines_.empty()) throw std::logic_error("no watcher was opened");
  lines_.back()->sets.push_back(platform::ChangeSet{std::move(changes), false});
  lines_.back()->wake();
}

void FakeWatchers::fail(std::string message) {
  if (lines_.empty()) throw std::logic_error("no watcher was opened");
  lines_.back()->failure = std::move(message);
  lines_.back()->wake();
}

}  // namespace corvane::testing
