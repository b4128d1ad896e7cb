#pragma once
// An edge connected to the given service address with the key "key-1", created, run and
// destroyed on a loop thread of its own, as the program runs it. The destructor cancels its
// run and waits (bounded) for it to end.

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/loop.hpp"

namespace corvane {
class CorvaneEdge;
struct EdgeOptions;
}  // namespace corvane

namespace corvane::testing {

class RunningEdge {
 public:
  explicit RunningEdge(const std::string& api_url,
                       std::chrono::milliseconds stop_wait = std::chrono::seconds(60));
  RunningEdge(const std::string& api_url, const EdgeOptions& options,
              std::chrono::milliseconds stop_wait);
  ~RunningEdge();  // stops, when `stop` was not called
  RunningEdge(const RunningEdge&) = delete;
  RunningEdge& operator=(const RunningEdge&) = delete;

  // Cancels the edge's run, destroys the edge on its loop and ends the loop; false when the
  // run did not end within the wait.
  bool stop();

  // The edge's loop, e.g. to run test steps there.
  Executor executor() { return loop_.executor(); }

 private:
  bool stopped_ = false;
  LoopThread loop_{"edge"};
  std::unique_ptr<CorvaneEdge> edge_;
  boost::asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::chrono::milliseconds stop_wait_;
};

}  // namespace corvane::testing
