#include "edge/fingerprint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/base64.hpp"

namespace corvane {
namespace {

struct UuidCase {
  const char* name;
  const char* output;
  std::optional<std::string> expected;
};

class IoregOutput : public ::testing::TestWithParam<UuidCase> {};

TEST_P(IoregOutput, YieldsThePlatformUuid) {
  EXPECT_EQ(parse_ioreg_uuid(GetParam().output), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoregOutput,
    ::testing::Values(
        UuidCase{"typical",
                 "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000>\n"
                 "    {\n"
                 "      \"IOPlatformSerialNumber\" = \"C02XXXXX\"\n"
                 "      \"IOPlatformUUID\" = \"0A1B2C3D-1111-2222-3333-444455556666\"\n"
                 "    }\n",
                 "0A1B2C3D-1111-2222-3333-444455556666"},
        UuidCase{"first matching line wins",
                 "\"IOPlatformUUID\" = \"FIRST\"\n\"IOPlatformUUID\" = \"SECOND\"\n", "FIRST"},
        UuidCase{"text up to the next equals sign", "\"IOPlatformUUID\" = \"A\" = \"B\"", "A"},
        UuidCase{"all surrounding quotes removed", "IOPlatformUUID=  \"\"X\"\"  ", "X"},
        UuidCase{"no equals sign", "\"IOPlatformUUID\" \"X\"\n", std::nullopt},
        UuidCase{"not mentioned", "\"IOPlatformSerialNumber\" = \"C02\"\n", std::nullopt},
        UuidCase{"empty output", "", std::nullopt}));

class WmicOutput : public ::testing::TestWithParam<UuidCase> {};

TEST_P(WmicOutput, YieldsTheSecondLine) {
  EXPECT_EQ(parse_wmic_uuid(GetParam().output), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WmicOutput,
    ::testing::Values(UuidCase{"CR LF", "UUID  \r\n4C4C4544-0042  \r\n\r\n", "4C4C4544-0042"},
                      UuidCase{"LF", "UUID\n  ABC  \n", "ABC"},
                      UuidCase{"lone CR", "UUID\rABC\r", "ABC"},
                      // wmic writes CR CR LF: the CR ends one line and CR LF an empty one.
                      UuidCase{"CR CR LF gives an empty second line", "UUID  \r\r\nABC  \r\r\n",
                               ""},
                      UuidCase{"last line without a line end", "UUID\nABC", "ABC"},
                      UuidCase{"only a header", "UUID\r\n", std::nullopt},
                      UuidCase{"empty output", "", std::nullopt}));

struct Base64Case {
  const char* plain;
  const char* encoded;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesStandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(GetParam().plain), GetParam().encoded);
  EXPECT_EQ(testing::base64_decode(GetParam().encoded), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                           Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foobar", "Zm9vYmFy"},
                                           Base64Case{"\xfb\xff", "+/8="}));

TEST(FingerprintJson, SeparatorsAndAsciiEscapes) {
  FingerprintFields fields = {
      {"platform", "Linux"}, {"node", "h\xC3\xA9st \"q\""}, {"cpu", "\xF0\x9F\x94\x97"}};
  EXPECT_EQ(fingerprint_json(fields),
            R"({"platform": "Linux", "node": "h\u00e9st \"q\"", "cpu": "\ud83d\udd17"})");
  EXPECT_EQ(fingerprint_json({}), "{}");
}

TEST(Fingerprint, DecodesToTheMachineFieldsInOrder) {
  std::string fp = generate_machine_fingerprint();
  EXPECT_EQ(fp.find('\n'), std::string::npos);
  Json decoded = Json::parse(testing::base64_decode(fp));
  ASSERT_TRUE(decoded.is_object());
  std::vector<std::string> names;
  for (auto& [k, v] : decoded.items()) {
    names.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"platform", "machine", "node", "processor"}));
  EXPECT_EQ(generate_machine_fingerprint(), fp) << "stable from one call to the next";
#if defined(__linux__)
  EXPECT_EQ(decoded["platform"], "Linux");
  std::ifstream in("/etc/machine-id");
  if (in) {
    std::ostringstream id;
    id << in.rdbuf();
    EXPECT_EQ(decoded["machine_id"], trim(id.str()));
  }
#endif
}

}  // namespace
}  // namespace corvane
