/*
 * Checks the two stored forms of a facecam rectangle: the comma-separated text sent with an upload
 * and the JSON object kept in a job's record. The text is rounded to six significant digits and
 * the JSON keeps the doubles exactly. Both readers return nothing for input that is malformed or
 * does not lie on the canvas.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "vextrel_client/facecam_rect.h"

namespace vextrel {
namespace {

TEST(FacecamRect, TheTextFormHasSixSignificantDigitsAndAPoint) {
  EXPECT_EQ(facecam_text({0.75, 1.0 / 30, 0.25, 0.3}), "0.75,0.0333333,0.25,0.3");
  EXPECT_EQ(facecam_text({0, 0, 1, 1}), "0,0,1,1");
  // The C library's locale does not change the decimal point.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    // setlocale returns null for a locale that is not installed; such a name is skipped, so the
    // test also runs on a machine with few locales.
    if (!std::setlocale(LC_NUMERIC, name)) continue;
    EXPECT_EQ(facecam_text({0.5, 0.125, 0.25, 0.5}), "0.5,0.125,0.25,0.5");
    EXPECT_TRUE(parse_facecam("0.5,0.125,0.25,0.5"));
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(FacecamRect, ReadsFourFractionsThatMakeARectangleOnTheCanvas) {
  auto rect = parse_facecam("0.75,0.0333333,0.25,.3");
  ASSERT_TRUE(rect);
  EXPECT_DOUBLE_EQ(rect->x, 0.75);
  EXPECT_DOUBLE_EQ(rect->y, 0.0333333);
  EXPECT_DOUBLE_EQ(rect->width, 0.25);
  EXPECT_DOUBLE_EQ(rect->height, 0.3);
  EXPECT_TRUE(parse_facecam("0,0,1,1"));
  // Exponents are accepted, and 0.1 + 0.9 ends exactly at the edge.
  EXPECT_TRUE(parse_facecam("1e-1,0,0.9,1"));
  // Rounded to six digits, a rectangle at the edge may reach a little past it.
  EXPECT_TRUE(parse_facecam("0.123457,0,0.876544,1"));
  // Refused are a wrong number of parts, signs, spaces, hexadecimal, other separators, sides of
  // zero length, values that are not finite or overflow a double (1e400), and edges clearly past
  // 1, such as 0.5 + 0.6 = 1.1.
  for (const char* bad : {"",
                          "0.1,0.1,0.5",
                          "0.1,0.1,0.5,0.5,0.1",
                          "0.1,0.1,0.5,",
                          ",0.1,0.5,0.5",
                          "a,0,1,1",
                          "-0.1,0,0.5,0.5",
                          "+0.1,0,0.5,0.5",
                          " 0.1,0,0.5,0.5",
                          "0.1 ,0,0.5,0.5",
                          "0.1,0,0.5,0.5 ",
                          "0,0,0,1",
                          "0,0,1,0",
                          "0.5,0,0.6,1",
                          "0,0.5,1,0.6",
                          "1.5,0,0.1,0.1",
                          "inf,0,1,1",
                          "nan,0,1,1",
                          "0,0,1,1e400",
                          "0;0;1;1",
                          "0,,0,1,1",
                          "0x1,0,1,1",
                          "."})
    EXPECT_FALSE(parse_facecam(bad)) << bad;
}

TEST(FacecamRect, TheJournalFormRoundTrips) {
  const FacecamRect rect{0.75, 1.0 / 30, 0.25, 0.3};
  const Json stored = facecam_json(rect);
  // Position 1 is just after the opening brace, so x is the first key of the stored line.
  EXPECT_EQ(dump_line(stored).find("\"x\""), 1u);
  auto back = facecam_from_json(stored);
  ASSERT_TRUE(back);
  // Compared exactly: 1/30 has to come back as the same double, without the rounding of the text
  // form.
  EXPECT_EQ(back->y, rect.y);
  // Refused in turn: the text form, a missing height, a width past the canvas and a number given
  // as text.
  EXPECT_FALSE(facecam_from_json(Json("0,0,1,1")));
  EXPECT_FALSE(facecam_from_json(Json{{"x", 0}, {"y", 0}, {"width", 1}}));
  EXPECT_FALSE(facecam_from_json(Json{{"x", 0}, {"y", 0}, {"width", 2}, {"height", 1}}));
  EXPECT_FALSE(facecam_from_json(Json{{"x", "0"}, {"y", 0}, {"width", 1}, {"height", 1}}));
}

}  // namespace
}  // namespace vextrel
