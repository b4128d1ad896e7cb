#include "handlers/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace corvane {

Executor blocking_executor() {
  // Never destroyed: a save still running at exit must not be joined from a static destructor.
  static auto* pool = new asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace corvane
