#include "handlers/zip_library.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace corvane::testing {
namespace {

struct UnusableCase {
  const char* name;
  const char* soname;
  const char* reason;  // part of the message after the library's name
};

class ZipLibraryUnusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(ZipLibraryUnusable, FailsWithAClearError) {
  const auto& c = GetParam();
  try {
    ZipLibrary::load(c.soname);
    FAIL() << "loaded " << c.soname;
  } catch (const Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot load the ZIP library '" + std::string(c.soname) + "': ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipLibraryUnusable,
                         ::testing::Values(UnusableCase{"missing", "libcorvane-no-such-zip.so.0",
                                                        "cannot open shared object file"},
                                           UnusableCase{"without_the_functions", "libc.so.6",
                                                        "it has no function zip_close"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipLibrary, TheBuiltAgainstLibraryResolvesOnceAndWorks) {
  const ZipLibrary& lib = zip_library();
  EXPECT_EQ(&lib, &zip_library());
  zip_error_t ze;
  lib.zip_error_init_with_code(&ze, ZIP_ER_NOENT);
  EXPECT_STREQ(lib.zip_error_strerror(&ze), "No such file");
  lib.zip_error_fini(&ze);
}

}  // namespace
}  // namespace corvane::testing
