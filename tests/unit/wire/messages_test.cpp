#include "wire/messages.hpp"

#include <gtest/gtest.h>

namespace corvane::wire {
namespace {

struct BuilderCase {
  const char* name;
  Json message;
  const char* expected;  // compact JSON of the whole envelope
};

class Builders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(Builders, ProduceExactMembersInOrder) {
  EXPECT_EQ(dump_ascii(GetParam().message), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, Builders,
    ::testing::Values(
        BuilderCase{
            "task update without message", task_action_update_msg("T", "E", "started", ""),
            R"({"type":"task_action:update","payload":{"taskId":"T","edgeId":"E","status":"started"}})"},
        BuilderCase{
            "cd failure without error", cd_response_msg("E", "/p", "R", false),
            R"({"type":"edge:cd_response","payload":{"edgeId":"E","path":"/p","success":false,"requestId":"R"}})"},
        BuilderCase{
            "folders without error or actual path",
            get_folders_response_msg("R", "E", Json::array(), Json::array()),
            R"({"type":"edge:get_folders_response","payload":{"requestId":"R","edgeId":"E","folders":[],"files":[],"error":null}})"},
        BuilderCase{
            "general result keeps 0", general_result_msg("X", "R", "E", true, 0),
            R"({"type":"X","payload":{"requestId":"R","edgeId":"E","success":true,"result":0}})"},
        BuilderCase{
            "general result keeps empty list, agent first",
            general_result_msg("X", "R", "E", true, Json::array(), nullptr, ""),
            R"({"type":"X","payload":{"requestId":"R","edgeId":"E","success":true,"agentId":"","result":[]}})"},
        BuilderCase{
            "general result without null result",
            general_result_msg("X", "R", "E", false, nullptr, "bad"),
            R"({"type":"X","payload":{"requestId":"R","edgeId":"E","success":false,"error":"bad"}})"},
        BuilderCase{
            "file chunk keeps empty content after echoed members",
            file_chunk_result_msg("file:chunk_result", "", nullptr, "/a",
                                  {{"path", "a"}, {"content_type", "text"}}),
            R"({"type":"file:chunk_result","payload":{"path":"a","content_type":"text","content":"","full_path":"/a"}})"},
        BuilderCase{
            "julia result drops empty file paths",
            ctx_julia_result_msg("T", "M", Json::array(), nullptr, "err"),
            R"({"type":"ctx:julia_result","payload":{"todoId":"T","messageId":"M","error":"err"}})"},
        BuilderCase{
            "save result carries null request id", block_save_result_msg("B", "T", "SUCCESS"),
            R"({"type":"block:save_result","payload":{"blockId":"B","todoId":"T","result":"SUCCESS","requestId":null}})"},
        BuilderCase{"meta result skips null values",
                    block_meta_result_msg("B", {{"a", 1}, {"b", nullptr}, {"c", ""}}),
                    R"({"type":"block:meta_result","payload":{"blockId":"B","a":1,"c":""}})"},
        BuilderCase{
            "done message", shell_block_done_result_msg("T", "M", "B", "execute", -9),
            R"({"type":"block:sh_done","payload":{"todoId":"T","messageId":"M","blockId":"B","mode":"execute","return_code":-9}})"},
        BuilderCase{
            "output message", shell_block_message_result_msg("T", "B", "hi", "M"),
            R"({"type":"block:sh_msg_result","payload":{"todoId":"T","messageId":"M","blockId":"B","content":"hi"}})"},
        BuilderCase{
            "front result never carries agent id",
            function_call_result_front_msg("R", "E", true, Json{{"k", 1}}),
            R"({"type":"FUNCTION_CALL_RESULT_FRONT","payload":{"requestId":"R","edgeId":"E","success":true,"result":{"k":1}}})"}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace corvane::wire
