#pragma once
// A program of this build run as a child process, with its standard error on a pipe that the test
// reads line by line (the log lines say what the program did). Owned by one test and used from
// one thread. A child still running when the object goes is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace corvane::testing {

// The ws_sidecar program of this build.
std::string ws_sidecar_program();

class ProgramProcess {
 public:
  // A bound on waits, not a duration: a loaded sanitizer build starts slowly.
  static constexpr std::chrono::milliseconds kWait{30'000};

  // Starts `program` with `args` and the test's environment; standard input and output are
  // inherited. Throws std::runtime_error when it cannot start.
  ProgramProcess(std::string program, std::vector<std::string> args);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Reads standard error until a line not looked at before matches `pattern`: the whole match
  // and then each group. Nullopt when the output ends or `timeout` passes first.
  std::optional<std::vector<std::string>> wait_for_line(const std::regex& pattern,
                                                        std::chrono::milliseconds timeout = kWait);
  // The port of the sidecar's "listening on 127.0.0.1:{port}" line.
  std::optional<std::uint16_t> wait_for_listening(std::chrono::milliseconds timeout = kWait);

  // Waits for the exit, reading standard error meanwhile so that the program never blocks on a
  // full pipe: the exit status (128 + the signal when a signal ended it), or nullopt while it
  // still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);

  void signal(int sig);
  pid_t pid() const { return pid_; }
  // Everything read from standard error so far.
  std::string output() const;

 private:
  // Appends what arrives within `timeout`; false on time-out and at the end of the output.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int err_ = -1;
  bool err_ended_ = false;
  std::string pending_;             // read, not yet split into lines
  std::vector<std::string> lines_;  // complete lines, in order
  std::size_t looked_at_ = 0;       // lines already offered to wait_for_line
};

}  // namespace corvane::testing
