// Workspace scan speed beside the tools users know, on one generated tree in one run:
// our scan (single-threaded), `git ls-files --others --exclude-standard` (git's ignore engine),
// and fd (fdfind) with its default ignore handling, single-threaded and with its default threads.
// Prints the tree's size and, per tool, the median wall time and tree files per second, also
// with the cost of starting a process taken off the external tools.
//
// Usage: workspace_scan_bench [runs]   (default 15)

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "workspace/scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Corpus {
  std::string root;
  std::size_t files = 0;
  std::size_t folders = 0;
};

void write_file(Corpus& c, const fs::path& p, const std::string& content = "x\n") {
  std::ofstream(p, std::ios::binary) << content;
  ++c.files;
}

// Name and number, appended (GCC 12 warns falsely on "literal" + std::to_string).
std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

fs::path make_dir(Corpus& c, const fs::path& p) {
  fs::create_directories(p);
  ++c.folders;
  return p;
}

// About 30,000 files in 3,000 folders: a 10,000-file node_modules, a build folder, and a source
// tree with 15 nested .gitignore files using negations, anchors and "**".
Corpus generate(const std::string& root) {
  Corpus c{root};
  std::mt19937 rng(7);
  const char* exts[] = {"py",   "ts",  "c",  "h",  "md", "json", "png",  "log", "o",   "txt",
                        "yaml", "tmp", "js", "rs", "go", "csv",  "lock", "svg", "cpp", "bak"};
  auto ext = [&] { return exts[rng() % std::size(exts)]; };

  write_file(c, fs::path(root) / ".gitignore",
             "node_modules/\nbuild/\n*.log\n!keep.log\n/dist\n**/tmp\n*.o\n");

  // node_modules: 500 packages of 20 files in two folders each.
  auto nm = make_dir(c, fs::path(root) / "node_modules");
  for (int p = 0; p < 500; ++p) {
    auto pkg = make_dir(c, nm / numbered("pkg", p));
    auto lib = make_dir(c, pkg / "lib");
    for (int f = 0; f < 4; ++f) write_file(c, pkg / numbered("file", f, ".json"));
    for (int f = 0; f < 16; ++f) write_file(c, lib / numbered("m", f, ".js"));
  }
  // build: 100 folders of 20 files.
  auto build = make_dir(c, fs::path(root) / "build");
  for (int d = 0; d < 100; ++d) {
    auto dir = make_dir(c, build / numbered("obj", d));
    for (int f = 0; f < 20; ++f) write_file(c, dir / numbered("unit", f, ".o"));
  }

  // Source tree: 14 modules, each with a .gitignore; 1,820 folders below them three levels deep.
  const char* rules[] = {"*.tmp\n!important.tmp\n",
                         "/generated\n",
                         "docs/**\n",
                         "**/cache\n",
                         "a/**/b\n",
                         "?.bak\n*.bak\n!keep.bak\n",
                         "/out/\n",
                         "*.csv\n!data/*.csv\n",
                         "tmp/\n",
                         "*.lock\n",
                         "**/*.min.js\n",
                         "secret*\n!secret.md\n",
                         "/vendor\n**/fixtures/**\n",
                         "*.o\n!*.c\n"};
  auto src = make_dir(c, fs::path(root) / "src");
  int files_left = 18000;
  for (int m = 0; m < 14; ++m) {
    auto mod = make_dir(c, src / numbered("module", m));
    write_file(c, mod / ".gitignore", rules[m]);
    for (int a = 0; a < 10; ++a) {
      auto da = make_dir(c, mod / numbered("pkg", a));
      for (int b = 0; b < 4; ++b) {
        auto db = make_dir(c, da / (b == 0 ? std::string("cache") : numbered("sub", b)));
        for (int k = 0; k < 2; ++k) {
          auto dk = make_dir(c, db / (k == 0 ? std::string("tmp") : numbered("leaf", k)));
          for (int f = 0; f < 9 && files_left > 0; ++f, --files_left)
            write_file(c, dk / (numbered("f", f, ".") + ext()));
        }
        for (int f = 0; f < 6 && files_left > 0; ++f, --files_left)
          write_file(c, db / (numbered("g", f, ".") + ext()));
      }
      for (int f = 0; f < 6 && files_left > 0; ++f, --files_left)
        write_file(c, da / (numbered("h", f, ".") + ext()));
    }
  }
  // The rest at the top of the source tree, a few folders wide.
  for (int d = 0; files_left > 0; ++d) {
    auto dir = make_dir(c, src / numbered("misc", d));
    for (int f = 0; f < 40 && files_left > 0; ++f, --files_left)
      write_file(c, dir / (numbered("n", f, ".") + ext()));
  }
  return c;
}

// Runs a command with stdout and stderr to /dev/null; false when it fails.
bool run_quiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts the lines a command prints (to check what each tool listed).
std::size_t count_lines(const std::string& command) {
  std::size_t n = 0;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    for (int ch; (ch = std::fgetc(f)) != EOF;)
      if (ch == '\n') ++n;
    ::pclose(f);
  }
  return n;
}

double median_ms(const std::function<bool()>& run, int runs) {
  run();  // warm the caches
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// `start_ms` is what starting a process costs here; it is taken off the external tools' times
// so the last column compares the walks themselves.
void row(const char* name, double ms, double start_ms, std::size_t tree_files, std::size_t listed) {
  if (ms < 0) {
    std::printf("%-34s %10s\n", name, "unavailable");
    return;
  }
  double net = std::max(ms - start_ms, 0.001);
  std::printf("%-34s %9.2f %9.2f %12.0f %12.0f %8zu\n", name, ms, net, tree_files / (ms / 1000.0),
              tree_files / (net / 1000.0), listed);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  corvane::log::setup(false);
  corvane::log::get("corvane-edge")->set_level(spdlog::level::err);  // the scan's warning line

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-scan-bench-XXXXXX";
  if (!::mkdtemp(base.data())) return 1;
  std::string root = base + "/ws";
  fs::create_directories(root);
  Corpus corpus = generate(root);
  bool have_git = run_quiet({"git", "-C", root, "init", "-q"});

  std::printf(
      "tree: %zu files in %zu folders (node_modules 10000 files, build 2000 files), "
      "15 .gitignore files; median of %d runs\n",
      corpus.files, corpus.folders, runs);
  std::printf("%-34s %9s %9s %12s %12s %8s\n", "tool", "ms", "net ms", "files/s", "net files/s",
              "listed");
  const double start_ms = median_ms([] { return run_quiet({"true"}); }, runs);

  std::size_t ours_listed = 0;
  double ours = median_ms(
      [&] {
        auto r = corvane::get_filtered_files_and_folders(root);
        ours_listed = r.project_files.size() + r.filtered_files.size();
        return true;
      },
      runs);
  row("corvane scan (1 thread)", ours, 0, corpus.files, ours_listed);

  const std::vector<std::string> git = {"git",
                                        "-C",
                                        root,
                                        "-c",
                                        "core.untrackedCache=false",
                                        "-c",
                                        "core.fsmonitor=false",
                                        "ls-files",
                                        "--others",
                                        "--exclude-standard"};
  double git_ms = have_git ? median_ms([&] { return run_quiet(git); }, runs) : -1;
  row("git ls-files --others --exclude-std", git_ms, start_ms, corpus.files,
      have_git ? count_lines("git -C '" + root + "' ls-files --others --exclude-standard") : 0);

  const std::vector<std::string> fd1 = {"fdfind", "--type", "f", "-j1", ".", root};
  const std::vector<std::string> fdn = {"fdfind", "--type", "f", ".", root};
  bool have_fd = run_quiet({"fdfind", "--version"});
  std::size_t fd_listed = have_fd ? count_lines("fdfind --type f . '" + root + "'") : 0;
  row("fdfind -j1", have_fd ? median_ms([&] { return run_quiet(fd1); }, runs) : -1, start_ms,
      corpus.files, fd_listed);
  row("fdfind (default threads)", have_fd ? median_ms([&] { return run_quiet(fdn); }, runs) : -1,
      start_ms, corpus.files, fd_listed);
  std::printf(
      "(net: minus %.2f ms, the median time to start and wait for `true` here; files/s "
      "counts every file of the tree)\n",
      start_ms);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
