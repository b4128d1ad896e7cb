#include "support/private_mcp_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::testing {

namespace {

class PrivateMcpFile : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-mcp-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string path = dir_ + "/mcp.json";
    std::ofstream(path) << "{\n  \"mcpServers\": {}\n}";
    ::setenv("CORVANE_MCP_CONFIG", path.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_MCP_CONFIG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

}  // namespace

bool install_private_mcp_file() {
  ::testing::AddGlobalTestEnvironment(new PrivateMcpFile);
  return true;
}

}  // namespace corvane::testing
