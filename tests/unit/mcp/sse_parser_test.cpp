#include "mcp/client/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::mcp {

void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.type << ", \"" << e.data << "\", id " << e.id << "}";
}

namespace {

struct SseCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
  std::string last_id;
  long retry_ms;  // -1: none
};

std::vector<SseEvent> parse_in_pieces(const std::string& stream, std::size_t split1,
                                      std::size_t split2, SseParser& parser) {
  std::vector<SseEvent> out;
  parser.feed(std::string_view(stream).substr(0, split1), out);
  parser.feed(std::string_view(stream).substr(split1, split2 - split1), out);
  parser.feed(std::string_view(stream).substr(split2), out);
  return out;
}

class SseParserTest : public ::testing::TestWithParam<SseCase> {};

// Every case must read the same whether it arrives whole or cut at any two places, since a
// socket may hand over any piece: in the middle of a field name, of a CRLF, of a byte order mark.
TEST_P(SseParserTest, ReadsTheSameEventsHoweverTheStreamIsCut) {
  const SseCase& c = GetParam();
  for (std::size_t a = 0; a <= c.stream.size(); ++a) {
    for (std::size_t b = a; b <= c.stream.size(); ++b) {
      SseParser parser(1024);
      auto events = parse_in_pieces(c.stream, a, b, parser);
      ASSERT_EQ(events, c.events) << "cut at " << a << " and " << b;
      EXPECT_EQ(parser.last_event_id(), c.last_id);
      if (c.retry_ms < 0)
        EXPECT_FALSE(parser.retry().has_value());
      else
        EXPECT_EQ(parser.retry(), std::chrono::milliseconds(c.retry_ms));
      EXPECT_FALSE(parser.broken());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SseParserTest,
    ::testing::Values(
        SseCase{"OneMessage",
                "event: message\ndata: {\"id\":1}\n\n",
                {{"message", "{\"id\":1}", ""}},
                "",
                -1},
        SseCase{"DefaultTypeAndNoSpace", "data:x\n\n", {{"message", "x", ""}}, "", -1},
        SseCase{"CrlfAndLoneCr",
                "data: a\r\n\r\ndata: b\r\rdata: c\n\n",
                {{"message", "a", ""}, {"message", "b", ""}, {"message", "c", ""}},
                "",
                -1},
        SseCase{"MultiLineData",
                "data: one\ndata:  two\ndata\n\n",
                {{"message", "one\n two\n", ""}},
                "",
                -1},
        SseCase{"PrimingEventHasEmptyData",
                "id: e-1\nretry: 500\ndata: \n\n",
                {{"message", "", "e-1"}},
                "e-1",
                500},
        SseCase{
            "IdWithoutDataStillCounts", "id: 7\n\ndata: x\n\n", {{"message", "x", "7"}}, "7", -1},
        SseCase{"CommentsAndUnknownFieldsIgnored",
                ":keep-alive\n: ping\nfoo: bar\ndata: y\n\n",
                {{"message", "y", ""}},
                "",
                -1},
        SseCase{"BadRetryIgnored",
                "retry: 12a\nretry: -5\ndata: z\n\nretry: 250\n\n",
                {{"message", "z", ""}},
                "",
                250},
        SseCase{"IdWithNulIgnored",
                std::string("id: a\nid: b\0c\ndata: q\n\n", 23),
                {{"message", "q", "a"}},
                "a",
                -1},
        SseCase{"ByteOrderMarkDropped",
                "\xEF\xBB\xBF"
                "data: bom\n\n",
                {{"message", "bom", ""}},
                "",
                -1},
        SseCase{"NotAByteOrderMark",
                "\xEF\xBB"
                "x\n\ndata: k\n\n",
                {{"message", "k", ""}},
                "",
                -1},
        SseCase{"UnfinishedEventIsNotDispatched",
                "data: done\n\ndata: half",
                {{"message", "done", ""}},
                "",
                -1},
        SseCase{"NamedEventTypeResets",
                "event: endpoint\ndata: /x\n\ndata: m\n\n",
                {{"endpoint", "/x", ""}, {"message", "m", ""}},
                "",
                -1}),
    [](const auto& info) { return info.param.name; });

TEST(SseParserLimits, AnEventPastTheBoundBreaksTheStream) {
  SseParser parser(16);
  std::vector<SseEvent> out;
  parser.feed("data: 0123456789", out);
  EXPECT_FALSE(parser.broken());
  parser.feed("abcdefgh\n\n", out);
  EXPECT_TRUE(parser.broken());
  parser.feed("data: later\n\n", out);
  EXPECT_TRUE(out.empty());

  // Many short data lines add up to one event's data as well.
  SseParser lines(16);
  for (int i = 0; i < 10; ++i) lines.feed("data: ab\n", out);
  EXPECT_TRUE(lines.broken());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace corvane::mcp
