#pragma once
// What the fuzz targets share: the input as text, a split of one input into parts, a contained
// process (a private home and configuration, no service to reach), and running a loop until a
// task ends. Each target is one program on one thread.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/loop.hpp"

namespace corvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first `separator` and the text after it (all of it and "" without one).
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator);

// Once per process: the current folder, HOME and the configuration locations in a fresh
// temporary folder, the service's address unreachable. Returns that folder. (scripts/fuzz.sh
// closes the targets' output, so their log lines cost little.)
const std::string& prepare_process();

// Runs `task` on `io` (this thread) until it ends, then what is ready to run; a failure of the
// task is swallowed, since rejecting bad input is what it is there for. Tasks it started may
// still run on.
void run_task(asio::io_context& io, Task<> task);

// Runs `io` until it has no work left, once whatever owns long tasks has stopped them. Work left
// after DRAIN_LIMIT is a task that does not end when its owner stops: it aborts, as a finding.
void drain(asio::io_context& io);
inline constexpr std::chrono::seconds DRAIN_LIMIT{20};

}  // namespace corvane::fuzz
