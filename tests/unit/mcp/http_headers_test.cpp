#include "mcp/client/http_headers.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace corvane::mcp {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ValueCase {
  const char* name;
  std::string text;
  std::string sent;
};

class HeaderValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(HeaderValueTest, PlainWhenSafeElseBase64) {
  EXPECT_EQ(header_value(GetParam().text), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeaderValueTest,
    ::testing::Values(
        ValueCase{"Plain", "us-west1", "us-west1"},
        ValueCase{"InnerSpaces", "us west 1", "us west 1"}, ValueCase{"Empty", "", ""},
        ValueCase{"NonAscii", "Hello, \xE4\xB8\x96\xE7\x95\x8C", "=?base64?SGVsbG8sIOS4lueVjA==?="},
        ValueCase{"Padded", " padded ", "=?base64?IHBhZGRlZCA=?="},
        ValueCase{"LineBreak", "line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
        ValueCase{"CarriageReturn", "a\r\nb", "=?base64?YQ0KYg==?="},
        ValueCase{"Tab", "\tindented", "=?base64?CWluZGVudGVk?="},
        ValueCase{"LooksEncoded", "=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="}),
    [](const auto& info) { return info.param.name; });

TEST(ParamHeaders, MirrorsAnnotatedArgumentsAtTheirPath) {
  Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "region": {"type": "string", "x-mcp-header": "Region"},
      "priority": {"type": "integer", "x-mcp-header": "Priority"},
      "verbose": {"type": "boolean", "x-mcp-header": "Verbose"},
      "score": {"type": "number"},
      "target": {"type": "object", "properties": {"zone": {"type": ["string", "null"], "x-mcp-header": "Zone"}}},
      "query": {"type": "string"}
    }})");
  auto headers = param_headers_of(schema);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[3].path, (std::vector<std::string>{"target", "zone"}));
  Json args = Json::parse(R"({"region": "eu", "priority": 42, "verbose": false, "score": 1.5,
                              "target": {"zone": "b\u00e9"}, "query": "SELECT 1"})");
  EXPECT_EQ(param_header_values(headers, args), (Headers{{"Mcp-Param-Region", "eu"},
                                                         {"Mcp-Param-Priority", "42"},
                                                         {"Mcp-Param-Verbose", "false"},
                                                         {"Mcp-Param-Zone", "=?base64?YsOp?="}}));
  // Null and missing values send no header.
  EXPECT_EQ(param_header_values(headers, Json::parse(R"({"region": null, "priority": 1.0})")),
            (Headers{{"Mcp-Param-Priority", "1"}}));
}

struct SchemaCase {
  const char* name;
  const char* schema;
};

class InvalidAnnotationTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(InvalidAnnotationTest, MakesTheToolUnusable) {
  EXPECT_THROW(param_headers_of(Json::parse(GetParam().schema)), Error);
}

INSTANTIATE_TEST_SUITE_P(
    Schemas, InvalidAnnotationTest,
    ::testing::Values(
        SchemaCase{"Empty", R"({"properties": {"v": {"type": "string", "x-mcp-header": ""}}})"},
        SchemaCase{"Space",
                   R"({"properties": {"v": {"type": "string", "x-mcp-header": "My Region"}}})"},
        SchemaCase{
            "Colon",
            R"({"properties": {"v": {"type": "string", "x-mcp-header": "Region:Primary"}}})"},
        SchemaCase{"NonAscii",
                   R"({"properties": {"v": {"type": "string", "x-mcp-header": "R\u00e9gion"}}})"},
        SchemaCase{"ControlChar",
                   R"({"properties": {"v": {"type": "string", "x-mcp-header": "Region\t1"}}})"},
        SchemaCase{"NumberType",
                   R"({"properties": {"v": {"type": "number", "x-mcp-header": "Score"}}})"},
        SchemaCase{"ObjectType",
                   R"({"properties": {"v": {"type": "object", "x-mcp-header": "Data"}}})"},
        SchemaCase{"NullType", R"({"properties": {"v": {"type": "null", "x-mcp-header": "Nil"}}})"},
        SchemaCase{"NoType", R"({"properties": {"v": {"x-mcp-header": "V"}}})"},
        SchemaCase{"Duplicate",
                   R"({"properties": {"a": {"type": "string", "x-mcp-header": "Region"},
                                                   "b": {"type": "string", "x-mcp-header": "region"}}})"},
        SchemaCase{
            "InsideItems",
            R"({"properties": {"l": {"type": "array", "items": {"type": "string", "x-mcp-header": "L"}}}})"},
        SchemaCase{
            "InsideAnyOf",
            R"({"anyOf": [{"properties": {"v": {"type": "string", "x-mcp-header": "V"}}}]})"},
        SchemaCase{
            "InsideDefs",
            R"({"$defs": {"d": {"type": "string", "x-mcp-header": "D"}}, "properties": {"v": {"$ref": "#/$defs/d"}}})"},
        SchemaCase{"NotText", R"({"properties": {"v": {"type": "string", "x-mcp-header": 7}}})"}),
    [](const auto& info) { return info.param.name; });

TEST(ParamHeaders, APropertyNamedLikeTheAnnotationIsNotOne) {
  EXPECT_TRUE(
      param_headers_of(Json::parse(R"({"properties": {"x-mcp-header": {"type": "string"}}})"))
          .empty());
}

TEST(StandardHeaders, NameTheMethodAndWhatItActsOn) {
  EXPECT_EQ(
      standard_headers(Json::parse(R"({"method": "tools/call", "params": {"name": "my-tool"}})")),
      (Headers{{"Mcp-Method", "tools/call"}, {"Mcp-Name", "my-tool"}}));
  EXPECT_EQ(standard_headers(
                Json::parse(R"({"method": "resources/read", "params": {"uri": "file:///a b"}})")),
            (Headers{{"Mcp-Method", "resources/read"}, {"Mcp-Name", "file:///a b"}}));
  EXPECT_EQ(standard_headers(
                Json::parse(R"({"method": "prompts/get", "params": {"name": "caf\u00e9"}})")),
            (Headers{{"Mcp-Method", "prompts/get"}, {"Mcp-Name", "=?base64?Y2Fmw6k=?="}}));
  EXPECT_EQ(standard_headers(Json::parse(R"({"method": "tools/list"})")),
            (Headers{{"Mcp-Method", "tools/list"}}));
  EXPECT_TRUE(standard_headers(Json::parse(R"({"result": {}})")).empty());
}

}  // namespace
}  // namespace corvane::mcp
