/*
 * Checks reading and rewriting one section of an INI text, the meaning of its booleans, and
 * loading the file from disk. The section functions work on plain strings, so their cases are
 * tables of text in and text or keys out; only the loading test touches a temporary directory.
 * Rewriting must leave foreign keys, comments and other sections in place, and repeating it must
 * change nothing.
 */
#include "vextrel_desktop/ini_file.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The order counts: keys missing from a section are appended in this order, while keys already
// present stay on the line where they were.
const IniValues FIVE = {{"FirstLoad", "false"},
                        {"ServerEnabled", "true"},
                        {"ServerPort", "4455"},
                        {"AuthRequired", "true"},
                        {"ServerPassword", "pw"}};
// The five lines of FIVE with the given line end after each.
std::string five(const std::string& eol = "\n") {
  std::string out;
  for (const auto& [k, v] : FIVE) out += k + "=" + v + eol;
  return out;
}

// Present keys are rewritten in place, which also drops their indentation and the blanks around
// "=". Missing keys go after the last line of the section that is not blank, so the blank line
// before the next header stays a separator. A missing section is added at the end, with one blank
// line before it unless the text is empty or already ends in a blank one. In the mixed case, which
// has CR LF among its line ends, all become CR LF; with lone CRs alone they become LF.
TEST(IniSetSection, TextInTextOut) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"empty text", "", "[OBSWebSocket]\n" + five()},
      {"section missing, last line not blank", "[General]\nName=x",
       "[General]\nName=x\n\n[OBSWebSocket]\n" + five()},
      {"section missing, text ends with a blank line", "[General]\nName=x\n\n",
       "[General]\nName=x\n\n[OBSWebSocket]\n" + five()},
      {"section missing, last line only blanks", "; c\n   ", "; c\n   \n[OBSWebSocket]\n" + five()},
      {"some keys present, next section after a blank line",
       "[General]\nA=1\n\n[OBSWebSocket]\n  ServerEnabled = false\nAlertsEnabled=false\n"
       "; note\n\n[Other]\nX=1\n",
       "[General]\nA=1\n\n[OBSWebSocket]\nServerEnabled=true\nAlertsEnabled=false\n; note\n"
       "FirstLoad=false\nServerPort=4455\nAuthRequired=true\nServerPassword=pw\n\n[Other]\nX=1\n"},
      {"all keys present in another order",
       "[OBSWebSocket]\nServerPassword=old\nServerPort=1\nAuthRequired=false\nFirstLoad=true\n"
       "ServerEnabled=false\n",
       "[OBSWebSocket]\nServerPassword=pw\nServerPort=4455\nAuthRequired=true\nFirstLoad=false\n"
       "ServerEnabled=true\n"},
      {"header alone at the end", "[OBSWebSocket]", "[OBSWebSocket]\n" + five()},
      {"only blank lines in the section", "[OBSWebSocket]\n\n\n[X]\n",
       "[OBSWebSocket]\n" + five() + "\n\n[X]\n"},
      {"first key line wins, later duplicate stays", "[OBSWebSocket]\nServerPort=1\nServerPort=2\n",
       "[OBSWebSocket]\nServerPort=4455\nServerPort=2\nFirstLoad=false\nServerEnabled=true\n"
       "AuthRequired=true\nServerPassword=pw\n"},
      {"keys and section names compare by case",
       "[obswebsocket]\nServerPort=1\n[OBSWebSocket]\nserverport=1\n",
       "[obswebsocket]\nServerPort=1\n[OBSWebSocket]\nserverport=1\n" + five()},
      {"indented header, second section of the same name untouched",
       "  [OBSWebSocket]  \nX=1\n[OBSWebSocket]\nServerPort=9\n",
       "  [OBSWebSocket]  \nX=1\n" + five() + "[OBSWebSocket]\nServerPort=9\n"},
      {"CR LF kept, new lines included", "[General]\r\nA=1\r\n",
       "[General]\r\nA=1\r\n\r\n[OBSWebSocket]\r\n" + five("\r\n")},
      {"mixed line ends become CR LF", "[General]\r\nA=1\nB=2\rC=3",
       "[General]\r\nA=1\r\nB=2\r\nC=3\r\n\r\n[OBSWebSocket]\r\n" + five("\r\n")},
      {"lone CR line ends become LF", "[OBSWebSocket]\rServerPort=1\r\r[X]",
       "[OBSWebSocket]\nServerPort=4455\nFirstLoad=false\nServerEnabled=true\nAuthRequired=true\n"
       "ServerPassword=pw\n\n[X]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_set_section(c.in, "OBSWebSocket", FIVE), c.out) << c.name;
    // Setting the same values again changes nothing.
    EXPECT_EQ(ini_set_section(c.out, "OBSWebSocket", FIVE), c.out) << c.name;
  }
}

// A line break in a value would start a new line, so "a\nServerEnabled=false" as a password would
// set a second key. A key with "=" would be split in the wrong place, "[X]" would read as a
// header, and a blank key has no name left after trimming.
TEST(IniSetSection, RefusesValuesThatWouldBreakTheFile) {
  const std::string text = "[OBSWebSocket]\nA=1\n";
  for (const IniValues& values :
       std::vector<IniValues>{{{"ServerPassword", "a\nServerEnabled=false"}},
                              {{"ServerPassword", "a\rb"}},
                              {{"Server=Port", "1"}},
                              {{"[X]", "1"}},
                              {{" ", "1"}}}) {
    // The exception comes instead of a result, so a caller never gets a partly changed text to
    // write.
    EXPECT_THROW(ini_set_section(text, "OBSWebSocket", values), std::invalid_argument)
        << values[0].first;
  }
  // The section name is held to the same rule, since a line break would split its header.
  EXPECT_THROW(ini_set_section(text, "OBS\nWebSocket", FIVE), std::invalid_argument);
}

// Blanks around a header are ignored but blanks inside the brackets count, so "[ OBSWebSocket ]"
// is another section. With ServerPort set to 1, then 7 under [X], then 2 in a second
// [OBSWebSocket], the result is 2: same-named sections are read as one and the later value
// replaces the earlier.
TEST(IniGetSection, ReadsKeysOfTheNamedSection) {
  struct Case {
    std::string name, text;
    IniSection expected;
  } cases[] = {
      {"missing section", "[General]\nA=1\n", {}},
      {"trimmed keys and values, split at the first =",
       "[OBSWebSocket]\n  ServerPassword = a=b \nEmpty=\n; comment\nno equals\n",
       {{"ServerPassword", "a=b"}, {"Empty", ""}}},
      {"last occurrence wins across same-named sections",
       "A=0\n[OBSWebSocket]\nServerPort=1\n[X]\nServerPort=7\n[OBSWebSocket]\nServerPort=2\n",
       {{"ServerPort", "2"}}},
      {"names compare exactly", "[obswebsocket]\nA=1\n[ OBSWebSocket ]\nB=2\n", {}},
      {"CR, LF and CR LF line ends",
       "[OBSWebSocket]\rA=1\r\nB=2\nC=3",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"indented header", "\t[OBSWebSocket] \nA=1\n", {{"A", "1"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini_get_section(c.text, "OBSWebSocket"), c.expected) << c.name;
}

// The value is trimmed and compared without regard to case, and must match as a whole: "\t1\r" is
// true, "true1" is not. An absent key counts as false.
TEST(IniBool, TrueOnlyForTrueOrOne) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {{"true", true},   {" True ", true},     {"TRUE", true}, {"1", true},
               {"\t1\r", true},  {"yes", false},       {"0", false},   {"", false},
               {"true1", false}, {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(_b(c.value), c.expected) << c.value.value_or("<absent>");
}

// The byte order mark is removed from the text but remembered in the bom flag. Each invalid byte
// becomes one U+FFFD, so the cut-off mark "\xEF\xBB" yields two of them and does not count as a
// mark.
TEST(ReadText, DropsTheByteOrderMarkAndReplacesInvalidBytes) {
  TempDir dir;
  struct Case {
    std::string bytes, text;
    bool bom;
  } cases[] = {
      {"\xEF\xBB\xBF[A]\r\nk=v", "[A]\r\nk=v", true},
      {"plain", "plain", false},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte", false},
      {"\xEF\xBB", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    write_file(dir / "f.ini", c.bytes);
    TextFile got = _read_text(dir / "f.ini");
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.bom, c.bom);
  }
  // A missing file is an error and not an empty text, so callers can tell the two apart.
  EXPECT_THROW(_read_text(dir / "missing.ini"), std::system_error);
}

}  // namespace
}  // namespace vextrel::desktop
