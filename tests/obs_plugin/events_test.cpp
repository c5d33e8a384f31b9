/*
 * Checks how a child's output becomes events: LineSplitter cuts chunks of any size into lines, and
 * parse_event turns one line into an Event, with an empty name if the line holds no usable one.
 */
#include <gtest/gtest.h>

#include "vextrel_obs/events.h"

namespace vextrel::obs {
namespace {

TEST(ParseEvent, TakesOnlyObjectsWithATextEventName) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {R"({"event": "done", "raw": "/r.mp4"})", "done"},
      {R"({"raw": "/r.mp4", "event": "log"})", "log"},
      {R"({"event": "caf\u00e9"})", "caf\xc3\xa9"},
      {"", ""},
      {"Gtk-WARNING **: cannot open display", ""},
      {R"(["event", "done"])", ""},
      {R"({"event": 3})", ""},
      {R"({"event": ""})", ""},
      {R"({"status": "done"})", ""},
      {R"({"event": "done")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    Event event = parse_event(c.line);
    EXPECT_EQ(event.name, c.name) << c.line;
    EXPECT_EQ(event.valid(), *c.name != '\0') << c.line;
    // The raw line is kept even when it cannot be parsed.
    EXPECT_EQ(event.line, c.line);
  }
  EXPECT_EQ(parse_event(R"({"event": "log", "message": 5})").text("message"), "");
  EXPECT_EQ(parse_event(R"({"event": "log", "message": "hi"})").text("message"), "hi");
}

TEST(LineSplitter, CutsLinesAsTheyComeAndKeepsTheRest) {
  LineSplitter splitter;
  EXPECT_TRUE(splitter.feed(R"({"event": "lo)").empty());
  // This chunk ends the line begun above, "lo" plus "g", and drops its "\r\n". The blank line
  // counts as a line, and the unended rest waits for finish(), which hands it out once.
  auto lines = splitter.feed("g\"}\r\n{\"a\": 1}\n\n{\"b\"");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event": "log"})");
  EXPECT_EQ(lines[1], R"({"a": 1})");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(splitter.finish(), R"({"b")");
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

}  // namespace
}  // namespace vextrel::obs
