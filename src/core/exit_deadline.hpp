#pragma once
// The last resort once a program was asked to stop.

#include <chrono>
#include <string>

namespace corvane {

// Ends the process with `status` if it is still running `limit` after the call, whatever its
// threads are doing, with one error line in `logger`'s log: for a task that ignores its
// cancellation or a thread stuck outside its loop.
void end_process_after(std::chrono::milliseconds limit, int status, const std::string& logger);

}  // namespace corvane
