#pragma once
// Looking at processes from tests, through /proc: whether one still runs, our running children,
// and the ids that a test's helper processes wrote into a file.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

// The text of /proc/{pid}/stat, empty when the process has gone.
inline std::string proc_stat(const std::string& pid) {
  try {
    std::ifstream in("/proc/" + pid + "/stat");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// Running processes whose parent is this one (zombies left out).
inline std::vector<int> child_pids() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = proc_stat(name);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == ::getpid() && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

inline bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// Exists and has not ended (a zombie has ended).
inline bool process_running(int pid) {
  std::string stat = proc_stat(std::to_string(pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The process ids in `file`, one a line (what a test's helpers wrote so far).
inline std::vector<int> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace corvane::testing
