#include "support/api_traffic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/json.hpp"

namespace corvane::testing::api_traffic {

namespace {

struct Recording {
  std::mutex mutex;
  std::ofstream file;  // open while a test runs
};

Recording& recording() {
  static Recording r;
  return r;
}

std::filesystem::path area_folder(const std::string& area) {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "api-traffic" / area;
}

// Opens the recording of each test as it starts and closes it when it ends; frames that arrive
// between tests (a client torn down late) are not recorded.
class Recorder : public ::testing::EmptyTestEventListener {
 public:
  explicit Recorder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  void OnTestStart(const ::testing::TestInfo& test) override {
    std::string name = std::string(test.test_suite_name()) + "." + test.name();
    for (char& c : name)
      if (c == '/') c = '_';
    auto& r = recording();
    std::lock_guard lock(r.mutex);
    r.file.open(folder_ / (name + ".jsonl"), std::ios::trunc);
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    auto& r = recording();
    std::lock_guard lock(r.mutex);
    r.file.close();
  }

 private:
  std::filesystem::path folder_;
};

const char* direction_name(Direction direction) {
  switch (direction) {
    case Direction::sent:
      return "sent";
    case Direction::received:
      return "received";
    case Direction::raw:
      return "raw";
  }
  return "raw";
}

}  // namespace

bool record_api_traffic(const std::string& area) {
  auto folder = area_folder(area);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Recorder(folder));
  return true;
}

std::uint64_t next_connection() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

void record(std::uint64_t connection, Direction direction, std::string_view frame) {
  auto& r = recording();
  std::lock_guard lock(r.mutex);
  if (!r.file.is_open()) return;
  Json line = Json::object();
  line["connection"] = connection;
  line["direction"] = direction_name(direction);
  line["frame"] = std::string(frame);  // invalid UTF-8 is replaced by the writer
  r.file << dump_utf8(line) << '\n';
}

}  // namespace corvane::testing::api_traffic
