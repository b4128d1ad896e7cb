// Soak run: the real ws_sidecar program under mixed load for a given time, then checks that
// nothing grew and nothing was lost.
//
// Load: two front ends (pings, configuration changes, one of them reconnecting now and then),
// the service stand-in (shell blocks that print, read typed input or time out; text and office
// file reads and saves; MCP tool calls on the pinned reference server), workspace churn on two
// synchronised folders (creations, edits, deletions, renames, folders, an ignore file that
// changes) and the service cutting the connection, alternately without a closing handshake and
// with 1001 (going away): the edge resets its reconnection attempts only after a normal close.
//
// Every sample interval it prints the sidecar's resident memory, open descriptors, threads and
// child processes, taken between two rounds of service requests (no block running). At the end:
// every block's output complete and in order, the stand-in's copy of each workspace equal to the
// disk, no process left behind after the sidecar stopped, and the growth from the first sample to
// the last. Exit status 0 when every check holds.
//
// Usage: soak [--minutes N] [--quick] [--sample-seconds S] [--cut-seconds S]
//             [--ws-sidecar PATH] [--log FILE] [--seed N]
// --quick: 60 s, a sample every 10 s, a cut every 15 s. Run through bench/soak.sh.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "devservice/service_protocol.hpp"
#include "support/frontend_client.hpp"
#include "support/processes.hpp"
#include "support/program_process.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace corvane::soak {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::FrontendClient;
using testing::ProgramProcess;
using testing::ServiceStandIn;
using testing::TempDir;

constexpr const char* KEY = "key-0123456789";
constexpr auto kReply = 30s;  // a bound on each answer, not a duration

struct Options {
  std::chrono::seconds duration{600};
  std::chrono::seconds sample_every{60};
  std::chrono::seconds cut_every{45};
  std::string sidecar = testing::ws_sidecar_program();
  std::string log;
  unsigned seed = 20;
};

// Failures of the run, printed at the end; the run goes on after one.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    all_.push_back(std::move(what));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> all_;
};

Findings findings;

// --- the sidecar's resources, through /proc ---

struct ProcInfo {
  int ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // start time, to tell a reused id apart
};

std::optional<ProcInfo> proc_info(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  ProcInfo info;
  fields >> info.state >> info.ppid;
  std::string skip;
  for (int i = 0; i < 17; ++i) fields >> skip;  // fields 5..21
  fields >> info.start;                         // field 22
  return info;
}

std::map<int, ProcInfo> all_processes() {
  std::map<int, ProcInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = proc_info(std::stoi(name))) out[std::stoi(name)] = *info;
  }
  return out;
}

// The descendants of `root`, zombies included.
std::map<int, ProcInfo> descendants(int root) {
  auto procs = all_processes();
  std::map<int, ProcInfo> out;
  std::set<int> parents{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : procs)
      if (parents.count(info.ppid) && !out.count(pid)) {
        out[pid] = info;
        parents.insert(pid);
        grew = true;
      }
  }
  return out;
}

bool still_running(int pid, unsigned long long start) {
  auto info = proc_info(pid);
  return info && info->start == start && info->state != 'Z';
}

struct Sample {
  double at_s = 0;
  long rss_kb = 0;
  int fds = 0;
  int threads = 0;
  int children = 0;  // running descendants
  int zombies = 0;
};

Sample sample(int pid, Clock::time_point t0, std::map<int, ProcInfo>& seen) {
  Sample s;
  s.at_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++s.fds;
  for (const auto& [child, info] : descendants(pid)) {
    seen[child] = info;
    (info.state == 'Z' ? s.zombies : s.children)++;
  }
  return s;
}

// --- what the service receives ---

struct BlockLog {
  std::string out;
  bool started = false;
  bool done = false;
  bool after_done = false;  // a message came after the done message
  Json return_code;
};

// The stand-in's messages, taken from it as they come and sorted here. A new connection empties
// the workspace copy: the edge syncs everything again on the next request.
class ServiceView {
 public:
  explicit ServiceView(ServiceStandIn& service) : service_(service) {}

  // Moves what the stand-in has received into this view. Called by the reader thread and by the
  // on-connect script, which marks where a connection begins.
  void pump(bool new_connection = false) {
    std::lock_guard lock(mu_);
    for (auto& m : service_.take_received()) take(std::move(m));
    if (new_connection) {
      ++connection_;
      copy_.clear();
      done_.clear();
    }
    cv_.notify_all();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }

  // Under the lock only (inside `wait` or `with`).
  std::map<std::string, BlockLog> blocks_;
  std::map<std::string, Json> replies_;        // by request id
  std::map<std::string, std::string> copy_;    // path -> content, this connection
  std::map<std::string, int> done_;            // workspace -> initial syncs done
  std::map<std::string, std::size_t> counts_;  // messages by type
  int connection_ = 0;

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu_);
    return f(*this);
  }

 private:
  void take(Json m) {
    if (!m.is_object()) {
      ++counts_["(not json)"];
      return;
    }
    const std::string type = m.value("type", "");
    ++counts_[type];
    const Json p = m.value("payload", Json::object());
    if (type == "block:sh_msg_start" || type == "block:sh_msg_result" || type == "block:sh_done") {
      auto& b = blocks_[p.value("blockId", "")];
      if (b.done) b.after_done = true;
      if (type == "block:sh_msg_start") b.started = true;
      if (type == "block:sh_msg_result") b.out += p.value("content", "");
      if (type == "block:sh_done") {
        b.done = true;
        b.return_code = p.value("return_code", Json());
      }
    } else if (type == "workspace:file_create_sync" || type == "workspace:file_modify_sync") {
      copy_[p.value("path", "")] = p.value("content", "");
    } else if (type == "workspace:file_delete_sync") {
      copy_.erase(p.value("path", ""));
    } else if (type == "workspace:file_done") {
      ++done_[p.value("path", "")];
    } else if (p.contains("requestId") && p["requestId"].is_string()) {
      replies_[p["requestId"].get<std::string>()] = p;
    }
  }

  ServiceStandIn& service_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// --- workspace churn ---

// Two rule sets for the root ignore file; `ignored` says what each keeps from the service. The
// folder "build" is never synchronised, so the rules use "gen" instead. Both keep "docs" (the
// office files that the requests read and save) out of the sync; `expected` leaves it out too.
struct Rules {
  const char* text;
  bool (*ignored)(const std::string& rel);
};
const Rules kRules[2] = {
    {"gen/\nnotes_*.py\ndocs/\n",
     [](const std::string& rel) {
       const std::string name = fs::path(rel).filename().string();
       return rel.rfind("gen/", 0) == 0 || (name.rfind("notes_", 0) == 0 && rel.ends_with(".py"));
     }},
    {"*.md\ndocs/\n", [](const std::string& rel) { return rel.ends_with(".md"); }},
};

class Workspace {
 public:
  Workspace(fs::path root, unsigned seed) : root_(std::move(root)), rng_(seed) {
    fs::create_directories(root_);
    write(".gitignore", kRules[0].text);
    for (int i = 0; i < 60; ++i) create();
  }

  const fs::path& root() const { return root_; }

  // One change on disk.
  void step() {
    ++steps_;
    if (steps_ % 40 == 0) {
      rules_ = 1 - rules_;
      write(".gitignore", kRules[rules_].text);
      return;
    }
    auto files = listed();
    const int n = static_cast<int>(files.size());
    int op = pick(0, 9);
    if (n < 50) op = 0;
    if (n > 110) op = 5;
    if (op <= 2) {
      create();
    } else if (op <= 4 && n > 0) {
      // An edit, sometimes as an editor saves: a new file renamed over the old one.
      const auto& f = files[pick(0, n - 1)];
      const std::string content = text();
      if (pick(0, 1) == 0) {
        write(f, content);
      } else {
        write(f + ".swp", content);
        std::error_code ec;
        fs::rename(root_ / (f + ".swp"), root_ / f, ec);
      }
    } else if (op <= 6 && n > 0) {
      std::error_code ec;
      fs::remove(root_ / files[pick(0, n - 1)], ec);
    } else if (op <= 8 && n > 0) {
      std::error_code ec;
      fs::rename(root_ / files[pick(0, n - 1)], root_ / new_name(), ec);
    } else {
      // A folder of its own that comes and goes whole.
      const fs::path d = root_ / fmt::format("tmpdir{}", pick(0, 3));
      std::error_code ec;
      if (fs::exists(d)) {
        fs::remove_all(d, ec);
      } else {
        for (int i = 0; i < 3; ++i)
          write(fs::relative(d, root_) / fmt::format("t{}.py", i), text());
      }
    }
  }

  // What the service should hold: the files the current rules let through.
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), root_).generic_string();
      if (rel.rfind("docs/", 0) == 0) continue;
      if (rel != ".gitignore" && !rel.ends_with(".py") && !rel.ends_with(".md") &&
          !rel.ends_with(".txt"))
        continue;
      if (kRules[rules_].ignored(rel)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      out[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string text() {
    std::string s = fmt::format("# change {}\n", ++edits_);
    const int lines = pick(1, 40);
    for (int i = 0; i < lines; ++i) s += fmt::format("value_{} = {}\n", i, pick(0, 1 << 20));
    return s;
  }

  std::string new_name() {
    static const char* folders[] = {"", "a/", "b/c/", "gen/"};
    static const char* kinds[] = {"f{}.py", "notes_{}.py", "d{}.md", "t{}.txt"};
    return std::string(folders[pick(0, 3)]) +
           fmt::format(fmt::runtime(kinds[pick(0, 3)]), ++names_);
  }

  void create() { write(new_name(), text()); }

  void write(const fs::path& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string top = fs::relative(it->path(), root_).begin()->string();
      if (it->is_directory() && (top.rfind("tmpdir", 0) == 0 || top == "docs")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string rel = fs::relative(it->path(), root_).generic_string();
      if (it->is_regular_file() && rel != ".gitignore" && rel.rfind("saved/", 0) != 0)
        out.push_back(rel);
    }
    return out;
  }

  fs::path root_;
  std::mt19937 rng_;
  int rules_ = 0;
  long steps_ = 0;
  long edits_ = 0;
  long names_ = 0;
};

// --- front ends ---

// One front end on a thread of its own: pings, sometimes a configuration change (the first one),
// sometimes a reconnection (the second one); every event is read as it comes.
class FrontEnd {
 public:
  FrontEnd(std::string name, std::uint16_t port, bool changes_config,
           std::optional<std::chrono::seconds> reconnect_every)
      : name_(std::move(name)),
        port_(port),
        changes_config_(changes_config),
        reconnect_every_(reconnect_every) {
    client_ = FrontendClient::connect(port_);
  }

  FrontendClient& client() { return *client_; }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<long> pings{0}, events{0}, reconnections{0}, config_changes{0};

 private:
  void run() {
    auto next_ping = Clock::now();
    auto next_change = Clock::now() + 10s;
    auto next_reconnect = Clock::now() + reconnect_every_.value_or(0s);
    long n = 0;
    while (!stop_) {
      try {
        if (client_->next_event(50ms)) ++events;
        const auto now = Clock::now();
        if (now >= next_ping) {
          const std::string text = fmt::format("{}-{}", name_, ++n);
          Json reply = client_->request("ping", text, n);
          if (reply["result"]["response"] != "pong: " + text)
            findings.add(name_ + ": ping answered " + reply.dump());
          ++pings;
          next_ping = now + 1s;
        }
        if (changes_config_ && now >= next_change) {
          Json reply =
              client_->request("update_edge_config", Json{{"name", fmt::format("soak {}", n)}}, n);
          if (reply["result"]["status"] != "success")
            findings.add(name_ + ": update_edge_config answered " + reply.dump());
          ++config_changes;
          next_change = now + 10s;
        }
        if (reconnect_every_ && now >= next_reconnect) {
          if (reconnections % 2 == 0)
            client_->close();
          else
            client_->drop();
          client_.reset();
          client_ = FrontendClient::connect(port_);
          ++reconnections;
          next_reconnect = now + *reconnect_every_;
        }
      } catch (const std::exception& e) {
        findings.add(name_ + ": " + e.what());
        std::this_thread::sleep_for(1s);
      }
    }
  }

  std::string name_;
  std::uint16_t port_;
  bool changes_config_;
  std::optional<std::chrono::seconds> reconnect_every_;
  std::unique_ptr<FrontendClient> client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the run ---

std::vector<std::string> lines_of(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Soak {
 public:
  explicit Soak(Options options) : o_(std::move(options)), view_(service_) {}

  int run();

 private:
  void send(const std::string& type, Json payload) {
    service_.send(Json{{"type", type}, {"payload", std::move(payload)}});
  }
  std::string next_id(const char* prefix) { return fmt::format("{}{}", prefix, ++ids_); }

  // The reply with `id`, removed from the view; nullopt (a finding) when it does not come.
  std::optional<Json> reply(const std::string& id, const std::string& what) {
    std::optional<Json> out;
    view_.wait(kReply, [&](ServiceView& v) {
      auto it = v.replies_.find(id);
      if (it == v.replies_.end()) return false;
      out = std::move(it->second);
      v.replies_.erase(it);
      return true;
    });
    if (!out) findings.add("no answer to " + what + " (" + id + ")");
    return out;
  }

  void round();
  void blocks();
  void files();
  void office(const std::string& name, const std::string& tag);
  void mcp_calls();
  void cut();
  bool wait_synced(std::chrono::milliseconds limit);
  std::optional<int> start_sidecar();

  Options o_;
  TempDir dir_;
  ServiceStandIn service_;
  ServiceView view_;
  long ids_ = 0;
  long rounds_ = 0;
  int cuts_ = 0;
  std::optional<ProgramProcess> sidecar_;
  std::vector<std::unique_ptr<Workspace>> workspaces_;
  std::string docs_;
  std::map<std::string, std::string> office_marks_;
  std::map<std::string, long> stats_;
};

std::optional<int> Soak::start_sidecar() {
  // The sidecar's output goes to a file: a pipe nobody reads for half an hour would stop it. A log
  // of an earlier run would name its port.
  std::error_code ec;
  fs::remove(o_.log, ec);
  sidecar_.emplace("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --port 0 2>\"$1\" >&2",
                                                       o_.sidecar, o_.log});
  const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(o_.log);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, listening)) return std::stoi(m[1]);
    }
    if (sidecar_->wait_exit(0ms)) break;
  }
  // The log may be in the run's temporary folder, which goes with the run: show it here.
  std::ifstream in(o_.log);
  std::fprintf(stderr, "ws_sidecar did not start:\n%s\n",
               std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  return std::nullopt;
}

void Soak::blocks() {
  const long r = ++rounds_;
  constexpr int kLines = 300;
  const std::string printing = next_id("print-"), typed = next_id("typed-");
  const std::optional<std::string> timing =
      r % 3 == 0 ? std::optional<std::string>(next_id("timeout-")) : std::nullopt;
  send("block:execute",
       {{"blockId", printing},
        {"messageId", "m" + printing},
        {"todoId", "t1"},
        {"content", fmt::format("for i in $(seq 1 {}); do echo \"L$i\"; done", kLines)}});
  send("block:execute", {{"blockId", typed},
                         {"messageId", "m" + typed},
                         {"todoId", "t1"},
                         {"content", "echo ready; read x; echo \"got $x\""}});
  if (timing)
    send("block:execute", {{"blockId", *timing},
                           {"todoId", "t1"},
                           {"timeout", 1},
                           {"content", "echo pid=$$; sleep 60 & echo child=$!; wait"}});

  const bool ready = view_.wait(kReply, [&](ServiceView& v) {
    return v.blocks_[typed].out.find("ready") != std::string::npos;
  });
  if (!ready) findings.add("block " + typed + " never printed ready");
  const std::string input = fmt::format("v{}", r);
  send("block:keyboard", {{"blockId", typed}, {"todoId", "t1"}, {"content", input}});

  std::vector<std::string> ids{printing, typed};
  if (timing) ids.push_back(*timing);
  const bool done = view_.wait(2 * kReply, [&](ServiceView& v) {
    return std::all_of(ids.begin(), ids.end(), [&](auto& id) { return v.blocks_[id].done; });
  });
  // A message after the done one would show up within a moment.
  std::this_thread::sleep_for(20ms);
  std::map<std::string, BlockLog> logs = view_.with([&](ServiceView& v) {
    std::map<std::string, BlockLog> out;
    for (auto& id : ids) {
      out[id] = v.blocks_[id];
      v.blocks_.erase(id);
    }
    return out;
  });
  if (!done) findings.add("a block of round " + std::to_string(r) + " never finished");
  for (auto& [id, log] : logs)
    if (!log.started || log.after_done)
      findings.add("block " + id + ": start missing or output after the end");

  // Every numbered line, in order, and nothing else.
  std::vector<std::string> expected;
  for (int i = 1; i <= kLines; ++i) expected.push_back(fmt::format("L{}", i));
  if (lines_of(logs[printing].out) != expected || logs[printing].return_code != 0)
    findings.add(fmt::format("block {}: output incomplete or out of order (return code {}): {}",
                             printing, logs[printing].return_code.dump(),
                             logs[printing].out.substr(0, 200)));
  if (logs[typed].out.find("got " + input) == std::string::npos || logs[typed].return_code != 0)
    findings.add("block " + typed + ": typed input not echoed: " + logs[typed].out);
  stats_["blocks"] += 2;
  if (timing) {
    stats_["blocks"] += 1;
    const auto& log = logs[*timing];
    if (log.out.find("Execution timed out after 1 seconds") == std::string::npos ||
        !log.return_code.is_number() || log.return_code.get<int>() >= 0)
      findings.add("block " + *timing + ": no time-out: " + log.out + " " + log.return_code.dump());
    std::smatch m;
    const std::string out = log.out;
    for (const char* what : {"pid=(\\d+)", "child=(\\d+)"})
      if (std::regex_search(out, m, std::regex(what))) {
        const int pid = std::stoi(m[1]);
        auto until = Clock::now() + 10s;
        while (testing::process_running(pid) && Clock::now() < until)
          std::this_thread::sleep_for(20ms);
        if (testing::process_running(pid))
          findings.add(fmt::format("block {}: process {} outlived its time-out", *timing, pid));
      }
  }
}

void Soak::files() {
  // A text file saved into the first workspace, then read back by the agent and the front end.
  const std::string ws = workspaces_[0]->root().string();
  const std::string rel = fmt::format("saved/s{}.txt", rounds_ % 5);
  const std::string content = fmt::format("saved in round {}\nline two\n", rounds_);
  const std::string save = next_id("save-");
  send("block:save", {{"blockId", "b-" + save},
                      {"todoId", "t1"},
                      {"filepath", rel},
                      {"rootPath", ws},
                      {"content", content},
                      {"requestId", save}});
  if (auto r = reply(save, "a text save"); r && (*r)["result"] != "SUCCESS")
    findings.add("text save failed: " + r->dump());
  const bool agent = rounds_ % 2 == 0;
  const std::string read = next_id("read-");
  send(agent ? "file:chunk_request" : "frontend:file_chunk_request",
       {{"path", rel}, {"rootPath", ws}, {"requestId", read}});
  if (auto r = reply(read, "a text read"); r && r->value("content", Json()) != content)
    findings.add("text read back differs: " + r->dump());
  stats_["text saves"]++;
  office("notes.docx", "w:t");
  if (rounds_ % 2 == 0) office("fruit.xlsx", "t");
}

// Reads an office document as XML text, changes the text of its first `tag` element to a new
// mark, saves it and reads it back: the mark must be there.
void Soak::office(const std::string& name, const std::string& tag) {
  const std::string read = next_id("oread-");
  send("file:chunk_request", {{"path", name}, {"rootPath", docs_}, {"requestId", read}});
  auto r = reply(read, "an office read");
  if (!r) return;
  std::string xml = r->value("content", "");
  auto& mark = office_marks_[name];
  if (!mark.empty() && xml.find(mark) == std::string::npos)
    findings.add(name + ": the last saved mark is missing");
  const std::regex first("<" + tag + "(?: [^>]*)?>([^<]*)</" + tag + ">");
  std::smatch m;
  if (!std::regex_search(xml, m, first)) {
    findings.add(name + ": no <" + tag + "> element in " + xml.substr(0, 200));
    return;
  }
  mark = fmt::format("soak mark {}", rounds_);
  xml.replace(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)), mark);
  const std::string save = next_id("osave-");
  send("block:save", {{"blockId", "b-" + save},
                      {"todoId", "t1"},
                      {"filepath", name},
                      {"rootPath", docs_},
                      {"content", xml},
                      {"requestId", save}});
  if (auto s = reply(save, "an office save"); s && (*s)["result"] != "SUCCESS")
    findings.add(name + ": save failed: " + s->dump().substr(0, 400));
  const std::string again = next_id("oread-");
  send("frontend:file_chunk_request", {{"path", name}, {"rootPath", docs_}, {"requestId", again}});
  if (auto b = reply(again, "an office read");
      b && b->value("content", "").find(mark) == std::string::npos)
    findings.add(name + ": saved text not read back");
  stats_["office saves"]++;
}

void Soak::mcp_calls() {
  auto call = [&](const std::string& tool, Json arguments, const std::string& expect) {
    // Right after a reconnection the collector may still be starting the server: a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string id = next_id("mcp-");
      send("FUNCTION_CALL_REQUEST_AGENT",
           {{"requestId", id},
            {"functionName", "mcp_call_tool"},
            {"args", {{"tool_name", tool}, {"arguments", arguments}}},
            {"agentId", "agent-1"},
            {"edgeId", "E1"}});
      auto r = reply(id, "an MCP call");
      if (!r) return;
      const Json result = r->value("result", Json::object());
      if ((*r)["success"] == true && result.value("success", true) == true &&
          result.dump().find(expect) != std::string::npos) {
        stats_["mcp calls"]++;
        return;
      }
      stats_["mcp retries"]++;
      std::this_thread::sleep_for(500ms);
      if (attempt == 19) findings.add("MCP call " + tool + " failed: " + r->dump().substr(0, 400));
    }
  };
  call("everything_echo", Json{{"message", fmt::format("soak {}", rounds_)}},
       fmt::format("soak {}", rounds_));
  call("everything_get-sum", Json{{"a", rounds_}, {"b", 1}}, fmt::format("is {}", rounds_ + 1));
  call("memory_read_graph", Json::object(), "entities");
}

// Waits until the stand-in's copy of every workspace equals what the disk says it should hold.
bool Soak::wait_synced(std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    std::map<std::string, std::string> expected;
    for (auto& w : workspaces_) expected.merge(w->expected());
    if (view_.with([&](ServiceView& v) { return v.copy_ == expected; })) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Cuts the connection and waits for the next one. The rounds go on during the initial syncs it
// starts: those must have completed by the next cut (and by the end).
void Soak::cut() {
  const bool synced = view_.wait(120s, [&](ServiceView& v) {
    return std::all_of(workspaces_.begin(), workspaces_.end(),
                       [&](auto& w) { return v.done_[w->root().string()] > 0; });
  });
  if (!synced) findings.add("the workspaces' initial syncs did not complete");
  const int before = service_.connection_count();
  const int connection = view_.with([](ServiceView& v) { return v.connection_; });
  if (cuts_++ % 2 == 0)
    service_.drop();
  else
    service_.close(1001);
  stats_["cuts"]++;
  if (!service_.wait_for_connection(before + 1, 120s)) {
    findings.add("the edge did not come back after a cut");
    return;
  }
  // The stand-in counts the connection before its on-connect script has run: wait for the script.
  if (!view_.wait(30s, [&](ServiceView& v) { return v.connection_ > connection; }))
    findings.add("the stand-in's on-connect script did not run");
}

int Soak::run() {
  const fs::path root = fs::canonical(dir_.path());
  if (o_.log.empty()) o_.log = (root / "ws_sidecar.log").string();
  for (int i = 0; i < 2; ++i)
    workspaces_.push_back(
        std::make_unique<Workspace>(root / fmt::format("ws{}", i + 1), o_.seed + i));
  // Office files are read only inside a workspace; the churn leaves this folder alone.
  docs_ = (workspaces_[0]->root() / "docs").string();
  fs::create_directories(docs_);
  for (const char* f : {"notes.docx", "fruit.xlsx"})
    fs::copy_file(fs::path(CORVANE_TEST_DATA_DIR) / "office" / f, fs::path(docs_) / f);
  // Two reference servers, so tool names carry their server's id.
  Json servers = Json::object();
  for (const char* id : {"everything", "memory"}) {
    const std::string entry = std::string(CORVANE_SOURCE_DIR) +
                              "/tests/node/node_modules/@modelcontextprotocol/server-" + id +
                              "/dist/index.js";
    if (!fs::exists(entry)) {
      std::fprintf(stderr, "%s is missing: run `npm ci` in tests/node\n", entry.c_str());
      return 2;
    }
    servers[id] = {{"command", "node"}, {"args", Json::array({entry})}, {"env", Json::object()}};
  }
  servers["memory"]["env"]["MEMORY_FILE_PATH"] = (root / "memory.jsonl").string();
  const std::string mcp_file = (root / "mcp.json").string();
  std::ofstream(mcp_file) << Json{{"mcpServers", servers}}.dump(2);
  fs::create_directories(root / "home");
  ::setenv("CORVANE_MCP_CONFIG", mcp_file.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);

  service_.on_rest("GET", std::string(service::VALIDATE_PATH), {200, R"({"valid":true})"});
  service_.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
  Json paths = Json::array();
  for (auto& w : workspaces_) paths.push_back(w->root().string());
  service_.set_on_connect([this, paths](ServiceStandIn& s) {
    view_.pump(true);
    s.send(service::connected_edge_msg("E1", "U1"));
    s.send(service::config_update_msg("", Json{{"workspacepaths", paths}}));
    for (const auto& p : paths)
      s.send(
          Json{{"type", "ctx:workspace_request"},
               {"payload",
                {{"path", p}, {"requestId", "ws-request"}, {"userId", "U1"}, {"agentId", "A1"}}}});
  });

  auto port = start_sidecar();
  if (!port) return 2;
  const int pid = sidecar_->pid();
  std::printf("soak: ws_sidecar pid %d on port %d for %lld s; log %s\n", pid, *port,
              static_cast<long long>(o_.duration.count()), o_.log.c_str());
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread reader([&] {
    while (!stopping) {
      view_.pump();
      std::this_thread::sleep_for(10ms);
    }
  });

  FrontEnd front_a("front-a", *port, true, std::nullopt);
  FrontEnd front_b("front-b", *port, false, 2 * o_.cut_every);
  Json login = front_a.client().request(
      "login", Json{{"apiKey", KEY}, {"apiUrl", service_.http_url()}}, "login");
  if (login["result"]["status"] != "validating" || !service_.wait_for_connection(1, 60s)) {
    std::fprintf(stderr, "login failed: %s; see %s\n", login.dump().c_str(), o_.log.c_str());
    stopping = true;
    reader.join();
    return 2;
  }
  front_a.start();
  front_b.start();

  std::atomic<bool> churn_stop{false};
  std::atomic<long> churn_steps{0};
  std::thread churn([&] {
    while (!churn_stop) {
      for (auto& w : workspaces_) w->step();
      ++churn_steps;
      std::this_thread::sleep_for(150ms);
    }
  });

  // Rounds of service requests; samples and cuts between rounds.
  const auto t0 = Clock::now();
  const auto end = t0 + o_.duration;
  auto next_sample = t0 + o_.sample_every;
  auto next_cut = t0 + o_.cut_every;
  std::vector<Sample> samples;
  std::map<int, ProcInfo> seen;
  std::printf("%8s %10s %6s %8s %9s %8s %7s %7s\n", "time_s", "rss_kb", "fds", "threads",
              "children", "zombies", "rounds", "cuts");
  auto print = [&](const Sample& s) {
    std::printf("%8.0f %10ld %6d %8d %9d %8d %7ld %7d\n", s.at_s, s.rss_kb, s.fds, s.threads,
                s.children, s.zombies, rounds_, cuts_);
    std::fflush(stdout);
  };
  while (Clock::now() < end) {
    if (Clock::now() >= next_cut && Clock::now() + 20s < end) {
      cut();
      next_cut = Clock::now() + o_.cut_every;
    }
    blocks();
    files();
    // Samples follow answered tool calls, so the MCP server is up whatever a cut restarted.
    mcp_calls();
    if (Clock::now() >= next_sample) {
      samples.push_back(sample(pid, t0, seen));
      print(samples.back());
      next_sample += o_.sample_every;
    }
  }

  // The end: quiet workspaces, the copy checked, a last sample, then the sidecar stopped.
  churn_stop = true;
  churn.join();
  front_a.stop();
  front_b.stop();
  const bool synced = wait_synced(60s);
  if (!synced) {
    std::map<std::string, std::string> expected;
    for (auto& w : workspaces_) expected.merge(w->expected());
    auto copy = view_.with([](ServiceView& v) { return v.copy_; });
    int missing = 0, stale = 0, extra = 0;
    std::vector<std::string> named;
    auto name = [&](const char* what, const std::string& p) {
      if (named.size() < 10) named.push_back(fmt::format("{} {}", what, p));
    };
    for (auto& [p, c] : expected)
      if (!copy.count(p))
        ++missing, name("missing", p);
      else if (copy[p] != c)
        ++stale, name("stale", p);
    for (auto& [p, c] : copy)
      if (!expected.count(p)) ++extra, name(fs::exists(p) ? "extra" : "extra (gone)", p);
    findings.add(
        fmt::format("the stand-in's copy differs from the disk: {} missing, {} stale, "
                    "{} extra of {} files: {}",
                    missing, stale, extra, expected.size(), fmt::join(named, ", ")));
  }
  samples.push_back(sample(pid, t0, seen));
  print(samples.back());

  sidecar_->signal(SIGTERM);
  const auto status = sidecar_->wait_exit(60s);
  if (status != 0)
    findings.add("ws_sidecar exit status " +
                 (status ? std::to_string(*status) : std::string("(running)")));
  std::this_thread::sleep_for(1s);
  int left = 0;
  for (auto& [p, info] : seen)
    if (still_running(p, info.start)) {
      ++left;
      findings.add(fmt::format("process {} (child of the sidecar) outlived it", p));
      ::kill(p, SIGKILL);
    }
  stopping = true;
  reader.join();

  // The summary.
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const double rss_growth = 100.0 * static_cast<double>(last.rss_kb - first.rss_kb) /
                            static_cast<double>(std::max(1L, first.rss_kb));
  std::printf("\nsummary over %.0f s (first sample at %.0f s, last at %.0f s)\n", last.at_s,
              first.at_s, last.at_s);
  long rss_min = first.rss_kb, rss_max = first.rss_kb;
  for (auto& s : samples) {
    rss_min = std::min(rss_min, s.rss_kb);
    rss_max = std::max(rss_max, s.rss_kb);
  }
  std::printf("  resident memory  %ld kB -> %ld kB (%+.1f%%; min %ld, max %ld)\n", first.rss_kb,
              last.rss_kb, rss_growth, rss_min, rss_max);
  std::printf("  descriptors      %d -> %d\n", first.fds, last.fds);
  std::printf("  threads          %d -> %d\n", first.threads, last.threads);
  std::printf("  child processes  %d -> %d (zombies %d -> %d)\n", first.children, last.children,
              first.zombies, last.zombies);
  std::printf(
      "  load: %ld rounds, %ld blocks, %ld text saves, %ld office saves, %ld MCP calls "
      "(%ld retries), %d cuts, %ld churn steps per workspace\n",
      rounds_, stats_["blocks"], stats_["text saves"], stats_["office saves"], stats_["mcp calls"],
      stats_["mcp retries"], cuts_, churn_steps.load());
  std::printf(
      "  front ends: %ld + %ld pings, %ld + %ld events, %ld configuration changes, %ld "
      "reconnections\n",
      front_a.pings.load(), front_b.pings.load(), front_a.events.load(), front_b.events.load(),
      front_a.config_changes.load(), front_b.reconnections.load());
  auto counts = view_.with([](ServiceView& v) { return v.counts_; });
  std::printf("  service received: %zu messages (%zu bytes);", service_.received_count(),
              service_.received_bytes());
  for (const char* t : {"workspace:file_create_sync", "workspace:file_modify_sync",
                        "workspace:file_delete_sync", "workspace:file_done"})
    std::printf(" %s %zu;", t, counts[t]);
  std::printf("\n");

  if (last.fds > first.fds) findings.add("descriptors grew");
  if (last.threads > first.threads) findings.add("threads grew");
  if (last.children > first.children || last.zombies > 0) findings.add("child processes grew");
  if (rss_growth >= 10.0) findings.add("resident memory grew by 10% or more");
  const auto all = findings.all();
  std::printf("\nend checks:\n");
  std::printf("  block output complete and in order: %s\n",
              std::none_of(all.begin(), all.end(),
                           [](auto& f) { return f.find("block") != std::string::npos; })
                  ? "yes"
                  : "NO");
  std::printf("  stand-in's copy equal to the disk:  %s\n", synced ? "yes" : "NO");
  std::printf("  no process left behind:             %s\n", left == 0 ? "yes" : "NO");
  std::printf("  findings: %zu\n", all.size());
  for (auto& f : all) std::printf("    - %s\n", f.c_str());
  std::printf("%s\n", all.empty() ? "SOAK PASSED" : "SOAK FAILED");
  return all.empty() ? 0 : 1;
}

}  // namespace
}  // namespace corvane::soak

int main(int argc, char** argv) try {
  corvane::soak::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick") {
      o.duration = std::chrono::seconds(60);
      o.sample_every = std::chrono::seconds(10);
      o.cut_every = std::chrono::seconds(15);
    } else if (a == "--minutes") {
      o.duration = std::chrono::seconds(60 * std::stol(value()));
    } else if (a == "--sample-seconds") {
      o.sample_every = std::chrono::seconds(std::stol(value()));
    } else if (a == "--cut-seconds") {
      o.cut_every = std::chrono::seconds(std::stol(value()));
    } else if (a == "--ws-sidecar") {
      o.sidecar = value();
    } else if (a == "--log") {
      o.log = value();
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::stoul(value()));
    } else {
      std::fprintf(stderr,
                   "usage: soak [--minutes N] [--quick] [--sample-seconds S] [--cut-seconds S] "
                   "[--ws-sidecar PATH] [--log FILE] [--seed N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return corvane::soak::Soak(std::move(o)).run();
} catch (const std::exception& e) {
  // A bad number on the command line, or a peer that could not start.
  std::fprintf(stderr, "soak: %s\n", e.what());
  return 2;
}
