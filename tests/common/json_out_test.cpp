/*
 * Pins the exact text that dump_line and dump_indented write, down to separators, escapes and line
 * ends. Values are built in code or read by parse_json, then compared as whole strings, so a
 * changed space or key order fails a test. The parsing check dumps its result again and so relies
 * on dump_line too.
 */
#include "vextrel_client/json_out.h"

#include <gtest/gtest.h>

namespace vextrel {
namespace {

TEST(JsonOut, OneLineUsesSpacedSeparatorsAndKeepsKeyOrder) {
  Json v = Json::object();
  v["event"] = "status";
  v["linked"] = true;
  v["list"] = Json::array({1, 2.5, nullptr, false});
  v["empty"] = Json::object();
  v["none"] = Json::array();
  EXPECT_EQ(
      dump_line(v),
      R"({"event": "status", "linked": true, "list": [1, 2.5, null, false], "empty": {}, "none": []})");
}

TEST(JsonOut, EscapesNonAsciiAndControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xf0\x9f\x8e\xae", R"("\ud83c\udfae")"},  // above U+FFFF: surrogate pair
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01", R"("\n\r\t\b\f\u0001")"},
      {"\x7f", "\"\x7f\""},
      {"\xff", R"("\ufffd")"},  // invalid UTF-8 never breaks the writer
  };
  for (const auto& c : cases) EXPECT_EQ(dump_line(Json(c.in)), c.out) << c.in;
}

TEST(JsonOut, NumbersFollowTheirType) {
  // The stored type decides the form: 60.0 is held as a double and keeps its ".0", while 60 is an
  // integer and gets none.
  EXPECT_EQ(dump_line(Json(60.0)), "60.0");
  EXPECT_EQ(dump_line(Json(60)), "60");
  EXPECT_EQ(dump_line(Json(1734567890.25)), "1734567890.25");
  EXPECT_EQ(dump_line(Json(-3)), "-3");
}

TEST(JsonOut, IndentedWithChosenLineEnds) {
  Json v = Json::object();
  v["a"] = 1;
  v["b"] = Json::array({"x", Json::object()});
  EXPECT_EQ(dump_indented(v, 2), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    {}\n  ]\n}");
  EXPECT_EQ(dump_indented(v, 4, "\r\n"),
            "{\r\n    \"a\": 1,\r\n    \"b\": [\r\n        \"x\",\r\n        {}\r\n    ]\r\n}");
  // An empty object gets no line break or indent, whatever the width.
  EXPECT_EQ(dump_indented(Json::object(), 4), "{}");
}

TEST(JsonOut, ParseKeepsKeyOrder) {
  Json v = parse_json(R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
  EXPECT_EQ(dump_line(v), R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})");
  EXPECT_TRUE(parse_json_or_discarded("{broken").is_discarded());
}

}  // namespace
}  // namespace vextrel
