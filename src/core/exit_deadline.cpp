#include "core/exit_deadline.hpp"

#include <cstdlib>
#include <thread>

#include "core/logging.hpp"

namespace corvane {

void end_process_after(std::chrono::milliseconds limit, int status, const std::string& logger) {
  std::thread([limit, status, logger] {
    std::this_thread::sleep_for(limit);
    auto log = log::get(logger);
    log->error("Still stopping {:.3g} s after the stop request; ending the process now",
               std::chrono::duration<double>(limit).count());
    log->flush();
    // No destructors: they would wait for the very threads that are stuck.
    std::_Exit(status);
  }).detach();
}

}  // namespace corvane
