#include "vextrel_desktop/obsconfig.h"

#include <set>

#include <gtest/gtest.h>

#include "support/media.h"
#include "support/temp_dir.h"
#include "vextrel_client/json_out.h"
#include "vextrel_client/unicode.h"
#include "vextrel_platform/path_text.h"

namespace vextrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The order counts: ini_set_section adds missing keys in this order, and the expected texts below
// spell it out. With ServerEnabled alone present, the added lines are FirstLoad, ServerPort,
// AuthRequired, ServerPassword.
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

// A key that is present is replaced on its own line, blanks dropped: "  ServerEnabled = false"
// becomes "ServerEnabled=true". Missing keys go after the last line of the section that is not
// blank, so the blank lines before the next header stay where they are. A missing section goes to
// the end of the text, with one blank line before it unless the text is empty or already ends in a
// blank line.
TEST(IniSetSection, TextInTextOut) {
  // The line-end cases expect one style for the whole result. Text that mixes CR LF, LF and CR
  // comes out as CR LF throughout, text with lone CRs comes out with LF, and a last line without
  // an end gains one.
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
    // The section name is fixed here, so the cases vary the text alone; the name of the case is
    // printed because many of the texts look alike in a failure message.
    EXPECT_EQ(ini_set_section(c.in, "OBSWebSocket", FIVE), c.out) << c.name;
    // Setting the same values again changes nothing.
    EXPECT_EQ(ini_set_section(c.out, "OBSWebSocket", FIVE), c.out) << c.name;
  }
}

// Each of these would be read back as something else. The value "a\nServerEnabled=false" would
// turn into a second setting on a line of its own, and the key "Server=Port" would be split at its
// first equals sign into key "Server" and value "Port=1".
TEST(IniSetSection, RefusesValuesThatWouldBreakTheFile) {
  const std::string text = "[OBSWebSocket]\nA=1\n";
  for (const IniValues& values :
       std::vector<IniValues>{{{"ServerPassword", "a\nServerEnabled=false"}},
                              {{"ServerPassword", "a\rb"}},
                              {{"Server=Port", "1"}},
                              {{"[X]", "1"}},
                              {{" ", "1"}}}) {
    EXPECT_THROW(ini_set_section(text, "OBSWebSocket", values), std::invalid_argument)
        << values[0].first;
  }
  // The section name is checked as strictly as keys and values, since a line break in it would
  // split the header over two lines.
  EXPECT_THROW(ini_set_section(text, "OBS\nWebSocket", FIVE), std::invalid_argument);
}

// Keys and values are trimmed and a line is split at its first equals sign, so " ServerPassword =
// a=b " gives "a=b". A key with nothing after the sign is present with an empty value, while
// comments and lines without the sign are skipped. Keys above the first header belong to no
// section. Blanks around a header are ignored, but blanks inside the brackets are part of the
// name.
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

// Blanks, tabs and CRs around the value are trimmed and case is ignored, then the whole word has
// to match, so "true1" is false. An absent value is false too, which means that a setting that is
// on by default, such as AuthRequired, needs its default applied before or instead of this call.
TEST(IniBool, TrueOnlyForTrueOrOne) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {{"true", true},   {" True ", true},     {"TRUE", true}, {"1", true},
               {"\t1\r", true},  {"yes", false},       {"0", false},   {"", false},
               {"true1", false}, {std::nullopt, false}};
  // The "<absent>" text keeps a missing value apart from an empty one when a case fails.
  for (const auto& c : cases) EXPECT_EQ(_b(c.value), c.expected) << c.value.value_or("<absent>");
}

// The byte-order mark is cut from the text and reported in the flag, so that a writer can put it
// back. Line ends are left as they are. The two bytes EF BB are an incomplete mark: they count as
// invalid, and each becomes its own U+FFFD.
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
  // A missing file is an error and not an empty text, so a caller can tell the two apart.
  EXPECT_THROW(_read_text(dir / "missing.ini"), std::system_error);
}

// The tables below use the short name "config.json" for this nested path, while the INI files lie
// directly in the OBS folder.
fs::path config_json(const fs::path& obs) {
  return obs / "plugin_config" / "obs-websocket" / "config.json";
}

// With no version recorded, the order is config.json, user.ini, global.ini, and the first file
// with usable settings decides alone: nothing is merged from the later ones. A file is passed over
// when it has no [OBSWebSocket] section, does not parse, or is not a JSON object. Settings that
// are missing read as off, port 4455, authentication on and an empty password.
TEST(ReadState, PicksTheFirstFileWithSettings) {
  // JSON values go by truth: 1, "x" and [0] are on, 0 is off, and a null password is empty. The
  // JSON port " 4456 " is trimmed, 4457.9 is cut to 4457 and 0 gives 4455, while "45a" makes the
  // whole file unusable. INI values differ: "yes" is off, an empty ServerPort gives 4455, and a
  // ServerPort of 0 stays 0.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative path -> content
    std::optional<WebSocketState> expected;    // source relative to the folder
  } cases[] = {
      {"no files", {}, std::nullopt},
      {"INI files without the section",
       {{"global.ini", "[General]\nA=1\n"}, {"user.ini", ""}},
       std::nullopt},
      {"empty config.json object",
       {{"config.json", "{}"}},
       WebSocketState{false, 4455, true, "", "config.json"}},
      {"config.json values by truth and whole-number rules",
       {{"config.json",
         R"({"server_enabled": 1, "server_port": " 4456 ", "auth_required": 0,
             "server_password": null})"}},
       WebSocketState{true, 4456, false, "", "config.json"}},
      {"config.json fractional port, byte-order mark",
       {{"config.json",
         "\xEF\xBB\xBF{\"server_enabled\": true, \"server_port\": 4457.9, "
         "\"auth_required\": [0], \"server_password\": \"s\"}"}},
       WebSocketState{true, 4457, true, "s", "config.json"}},
      {"config.json port 0 or null means the default",
       {{"config.json", R"({"server_port": 0, "server_enabled": "x"})"}},
       WebSocketState{true, 4455, true, "", "config.json"}},
      {"config.json off wins over an INI that is on",
       {{"config.json", R"({"server_enabled": false})"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=true\n"}},
       WebSocketState{false, 4455, true, "", "config.json"}},
      {"unparsable config.json falls back to user.ini",
       {{"config.json", "{oops"},
        {"user.ini", "[OBSWebSocket]\nServerEnabled= True \nServerPort=4460\nServerPassword=u\n"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=true\n"}},
       WebSocketState{true, 4460, true, "u", "user.ini"}},
      {"config.json port not a whole number, not an object",
       {{"config.json", R"({"server_port": "45a"})"},
        {"global.ini", "[OBSWebSocket]\nServerEnabled=yes\nAuthRequired=false\nServerPort=\n"}},
       WebSocketState{false, 4455, false, "", "global.ini"}},
      {"config.json that is an array", {{"config.json", "[1]"}}, std::nullopt},
      {"user.ini without the section gives way to global.ini",
       {{"user.ini", "[General]\n"}, {"global.ini", "[OBSWebSocket]\nServerPort=0\n"}},
       WebSocketState{false, 0, true, "", "global.ini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      write_file(name == "config.json" ? config_json(dir.path()) : dir / name, content);
    auto got = read_state(dir.path());
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    // Both sides agree that there is no state, so there are no fields left to compare.
    if (!got) continue;
    EXPECT_EQ(got->enabled, c.expected->enabled);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->auth, c.expected->auth);
    EXPECT_EQ(got->password, c.expected->password);
    // The table can hold just a relative source, because the temporary folder gets its path at run
    // time; the full path is built here before the comparison.
    fs::path source = c.expected->source == "config.json" ? config_json(dir.path())
                                                          : dir.path() / c.expected->source;
    EXPECT_EQ(got->source, source);
  }
}

// OBS's version as [General] LastVersion holds it.
std::string version(int major, int minor, int patch) {
  // Major sits from bit 24 up, minor from bit 16, patch below that: 29.0.2 is 29 * 16777216 + 2 =
  // 486539266, the number written out in the cases below. Widening to long long keeps a major of
  // 128 or more from overflowing a 32-bit int.
  return std::to_string((static_cast<long long>(major) << 24) | (minor << 16) | patch);
}

TEST(ReadState, FollowsTheFileTheRecordedVersionReads) {
  // The two sources carry different passwords, "stale" and "fresh", so the password alone shows
  // which file was really read.
  const std::string stale_json =
      R"({"server_enabled": true, "server_port": 4455, "server_password": "stale"})";
  const std::string changed_ini =
      "[OBSWebSocket]\nServerEnabled=true\nServerPort=4466\nServerPassword=fresh\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> source;  // nothing: no state
    std::string password;
  } cases[] = {
      {"29.0.2 reads global.ini, not a stale config.json",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=486539266\n\n" + changed_ini}},
       "global.ini",
       "fresh"},
      {"29.0 with settings in config.json alone has none",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=" + version(29, 0, 0) + "\n"}},
       std::nullopt,
       ""},
      {"29.1 reads config.json",
       {{"config.json", stale_json},
        {"global.ini", "[General]\nLastVersion=" + version(29, 1, 0) + "\n" + changed_ini}},
       "config.json",
       "stale"},
      {"30 without config.json takes the INI settings over",
       {{"global.ini", "[General]\nLastVersion=" + version(30, 2, 3) + "\n" + changed_ini}},
       "global.ini",
       "fresh"},
      {"the newest version recorded counts",
       {{"config.json", stale_json},
        {"user.ini", "[General]\nLastVersion=" + version(31, 0, 0) + "\n"},
        {"global.ini", "[General]\nLastVersion=486539266\n" + changed_ini}},
       "config.json",
       "stale"},
      {"no version recorded: config.json first",
       {{"config.json", stale_json}, {"global.ini", "[General]\nLastVersion=x\n" + changed_ini}},
       "config.json",
       "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      write_file(name == "config.json" ? config_json(dir.path()) : dir / name, content);
    auto got = read_state(dir.path());
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (!got) continue;
    EXPECT_EQ(got->source, *c.source == "config.json" ? config_json(dir.path()) : dir / *c.source);
    EXPECT_EQ(got->password, c.password);
    // Passing over an intact file because of the version is not damage, so it must not ask for a
    // repair.
    EXPECT_FALSE(got->repair);
  }
  TempDir dir;
  write_file(dir / "user.ini", "[General]\nLastVersion=" + version(31, 0, 1) + "\n");
  write_file(dir / "global.ini", "[General]\nLastVersion=486539266\n");
  // The greater number wins wherever it is recorded: 31.0.1 in user.ini beats 29.0.2 in
  // global.ini.
  EXPECT_EQ(obs_last_version(dir.path()), (31LL << 24) | 1);
  // A folder that does not exist gives no version and raises no error.
  EXPECT_EQ(obs_last_version(dir / "none"), std::nullopt);
}

// Settings files that cannot be used are passed over, and enable_websocket writes
// them anew, even when another file already holds usable settings.
TEST(ReadState, DamagedSettingsArePassedOverAndRepaired) {
  const std::string usable_ini =
      "[OBSWebSocket]\nServerEnabled=true\nServerPort=4470\nServerPassword=ini\n";
  // Damage is judged per file for JSON and per key for INI. One invalid byte in the password makes
  // all of config.json unusable, while a bad ServerPort or ServerPassword in an INI file is
  // treated as a missing key and the others still count. So "ServerPort=abc" gives 4455 and keeps
  // the password "pw".
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> source;  // the state read before the repair
    int port;
    std::string password;
    std::string written;  // the file that must hold good settings afterwards
  } cases[] = {
      {"config.json that is not UTF-8, INI settings usable",
       {{"config.json", "{\"server_enabled\": true, \"server_password\": \"p\xff\"}"},
        {"global.ini", usable_ini}},
       "global.ini",
       4470,
       "ini",
       "config.json"},
      {"config.json that is not UTF-8 alone",
       {{"config.json", "{\"server_enabled\": true, \"server_password\": \"\xc3\x28\"}"}},
       std::nullopt,
       4455,
       "",
       "config.json"},
      {"ServerPort that is no number counts as missing",
       {{"global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPort=abc\nServerPassword=pw\n"}},
       "global.ini",
       4455,
       "pw",
       "global.ini"},
      {"ServerPassword that is not UTF-8 counts as missing",
       {{"global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=pw\xe9\n"}},
       "global.ini",
       4455,
       "",
       "global.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto where = [&](const std::string& name) {
      return name == "config.json" ? config_json(dir.path()) : dir / name;
    };
    for (const auto& [name, content] : c.files) write_file(where(name), content);
    auto got = read_state(dir.path());
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (got) {
      EXPECT_EQ(got->source, where(*c.source));
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->password, c.password);
      // The flag is set even when the state comes from a sound global.ini, because the damaged
      // config.json beside it still has to be rewritten. It is also what makes enable_websocket
      // act here on a server that is already enabled with a password.
      EXPECT_TRUE(got->repair);
    }
    EnableResult r = enable_websocket(dir.path());
    EXPECT_TRUE(r.changed);
    // Membership is enough, since other files in the folder may be written in the same call.
    EXPECT_NE(std::find(r.files.begin(), r.files.end(), where(c.written)), r.files.end());
    EXPECT_TRUE(valid_utf8(read_file(where(c.written))));
    auto after = read_state(dir.path());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->repair);
    EXPECT_TRUE(after->enabled);
    EXPECT_EQ(after->port, c.port);
    // The password on disk has to be the one returned to the caller, whether it was reused or
    // generated.
    EXPECT_EQ(after->password, r.password);
    // An empty password in the table means that none could be recovered, so a new one is generated
    // and its value cannot be known in advance.
    if (!c.password.empty()) {
      EXPECT_EQ(r.password, c.password);
    }
    // Repaired once: the next call leaves everything alone.
    EXPECT_FALSE(enable_websocket(dir.path()).changed);
  }
}

// The text from _read_text could not be written back here: its U+FFFD would replace the single
// byte E9 in "caf\xe9" by three other bytes. Lines that are not set have to come out with their
// own bytes, along with the byte-order mark and the CR LF ends.
TEST(EnableWebsocket, KeepsLinesItDoesNotChangeByteForByte) {
  struct Case {
    std::string name, before, after;  // "PW" stands for the password
  } cases[] = {
      {"Latin-1 bytes around a new section", "[General]\nName=caf\xe9\n\n[Other]\nX=\xff\xfe\n",
       "[General]\nName=caf\xe9\n\n[Other]\nX=\xff\xfe\n\n[OBSWebSocket]\nFirstLoad=false\n"
       "ServerEnabled=true\nServerPort=4455\nAuthRequired=true\nServerPassword=PW\n"},
      {"invalid bytes inside the section, byte-order mark, CR LF",
       "\xEF\xBB\xBF[OBSWebSocket]\r\nNote=\xc3\r\nServerEnabled=false\r\n[B]\r\nK=\x80\r\n",
       "\xEF\xBB\xBF[OBSWebSocket]\r\nNote=\xc3\r\nServerEnabled=true\r\nFirstLoad=false\r\n"
       "ServerPort=4455\r\nAuthRequired=true\r\nServerPassword=PW\r\n[B]\r\nK=\x80\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", c.before);
    EnableResult r = enable_websocket(dir.path());
    std::string expected = c.after;
    // The password is known after the call at the earliest, so it is put into the expected text
    // now. The search includes the equals sign to hit the value, and the + 1 leaves that sign in
    // place.
    expected.replace(expected.find("=PW") + 1, 2, r.password);
    EXPECT_EQ(read_file(dir / "global.ini"), expected);
  }
}

// Describes a generated password of default length: 20 characters, all of them ASCII letters or
// digits.
bool is_password(const std::string& s) {
  return s.size() == 20 && s.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789") == std::string::npos;
}

// Every file below `dir` with its content, for before/after comparisons.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
  // Relative paths as keys make snapshots of one folder comparable whatever order the iterator
  // returns. Folders themselves are not entered, just the regular files in them.
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir)] = read_file(e.path());
  return out;
}

// A server is usable when it is enabled and either needs no authentication or has a password. Then
// nothing is written, and the password and port passed in give way to the ones in the file: port
// 4999 is passed, but 4470 is returned.
TEST(EnableWebsocket, LeavesAUsableServerAlone) {
  struct Case {
    std::string name, global_ini;
    int port;
    std::string password;
  } cases[] = {
      {"enabled without authentication",
       "[OBSWebSocket]\nServerEnabled=true\nAuthRequired=false\nServerPassword=kept\n", 4455, ""},
      {"enabled with authentication and a password",
       "[OBSWebSocket]\nServerEnabled=1\nServerPort=4470\nServerPassword=secret\n", 4470, "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", c.global_ini);
    // With plugin_config present a write would also create config.json, so the snapshot would
    // catch a new file as well as a changed one.
    fs::create_directories(dir / "plugin_config");
    auto before = snapshot(dir.path());
    EnableResult r = enable_websocket(dir.path(), "given", 4999);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.files.empty());
    EXPECT_EQ(r.port, c.port);
    // Without authentication the result is an empty password, although the file holds "kept": a
    // client has none to send.
    EXPECT_EQ(r.password, c.password);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// With no settings file at all, config.json is the one that gets created. The comparison is exact,
// so key order, the indent of four spaces and the missing line break at the end are all fixed by
// this test.
TEST(EnableWebsocket, EmptyFolderGetsAConfigJson) {
  TempDir dir;
  EnableResult r = enable_websocket(dir.path());
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.port, 4455);
  EXPECT_TRUE(is_password(r.password)) << r.password;
  ASSERT_EQ(r.files, std::vector<fs::path>{config_json(dir.path())});
  EXPECT_EQ(read_file(config_json(dir.path())),
            "{\n    \"server_enabled\": true,\n    \"server_port\": 4455,\n"
            "    \"auth_required\": true,\n    \"server_password\": \"" +
                r.password + "\",\n    \"first_load\": false,\n    \"alerts_enabled\": false\n}");
  auto state = read_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->password, r.password);
}

// The files that exist are written in the order config.json, user.ini, global.ini. A missing
// config.json is added when plugin_config exists, and missing INI files are not created. Password
// and port are each taken from the argument, then from the state read, then from the default,
// which is a generated password or 4455.
TEST(EnableWebsocket, WritesEveryExistingFile) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool plugin_config;
    std::optional<std::string> password;
    std::optional<int> port;
    std::vector<std::string> written;             // in order
    std::map<std::string, std::string> expected;  // content after; "PW" stands for the password
    std::string expected_password;                // "" when generated
    int expected_port;
  } cases[] = {
      {"global.ini alone, byte-order mark and CR LF kept",
       {{"global.ini", "\xEF\xBB\xBF[General]\r\nName=x\r\n"}},
       false,
       std::nullopt,
       std::nullopt,
       {"global.ini"},
       {{"global.ini",
         "\xEF\xBB\xBF[General]\r\nName=x\r\n\r\n[OBSWebSocket]\r\nFirstLoad=false\r\n"
         "ServerEnabled=true\r\nServerPort=4455\r\nAuthRequired=true\r\n"
         "ServerPassword=PW\r\n"}},
       "",
       4455},
      {"OBS 29.0 after its first run: password and port of the state reused",
       {{"global.ini",
         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=false\nServerPort=4461\n"
         "AlertsEnabled=false\nAuthRequired=true\nServerPassword=obsmade\n\n[X]\n"}},
       true,
       std::nullopt,
       0,
       {"config.json", "global.ini"},
       {{"global.ini",
         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=4461\n"
         "AlertsEnabled=false\nAuthRequired=true\nServerPassword=obsmade\n\n[X]\n"},
        {"config.json",
         "{\n    \"server_enabled\": true,\n    \"server_port\": 4461,\n"
         "    \"auth_required\": true,\n    \"server_password\": \"obsmade\",\n"
         "    \"first_load\": false,\n    \"alerts_enabled\": false\n}"}},
       "obsmade",
       4461},
      {"user.ini then global.ini, given password and port win",
       {{"user.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPassword=\n"},
        {"global.ini", "[OBSWebSocket]\nServerPassword=old\n"}},
       false,
       "given",
       4999,
       {"user.ini", "global.ini"},
       {{"user.ini",
         "[OBSWebSocket]\nServerEnabled=true\nServerPassword=given\nFirstLoad=false\n"
         "ServerPort=4999\nAuthRequired=true\n"},
        {"global.ini",
         "[OBSWebSocket]\nServerPassword=given\nFirstLoad=false\n"
         "ServerEnabled=true\nServerPort=4999\nAuthRequired=true\n"}},
       "given",
       4999},
      {"existing config.json keeps its keys, order and alerts setting",
       {{"config.json",
         "{\"alerts_enabled\": true, \"server_password\": \"\", \"x\": \"caf\xc3\xa9\", "
         "\"server_enabled\": false}"}},
       false,
       "pw",
       std::nullopt,
       {"config.json"},
       {{"config.json",
         "{\n    \"alerts_enabled\": true,\n    \"server_password\": \"pw\",\n"
         "    \"x\": \"caf\\u00e9\",\n    \"server_enabled\": true,\n"
         "    \"server_port\": 4455,\n    \"auth_required\": true,\n"
         "    \"first_load\": false\n}"}},
       "pw",
       4455},
      {"unreadable config.json replaced by our keys only",
       {{"config.json", "{\"server_port\": 4462, oops"}, {"global.ini", "[General]\n"}},
       false,
       "pw",
       std::nullopt,
       {"config.json", "global.ini"},
       {{"config.json",
         "{\n    \"server_enabled\": true,\n    \"server_port\": 4455,\n"
         "    \"auth_required\": true,\n    \"server_password\": \"pw\",\n"
         "    \"first_load\": false,\n    \"alerts_enabled\": false\n}"}},
       "pw",
       4455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto where = [&](const std::string& name) {
      return name == "config.json" ? config_json(dir.path()) : dir / name;
    };
    for (const auto& [name, content] : c.files) write_file(where(name), content);
    // Stands for a folder where plugins have stored settings but config.json does not exist yet,
    // the situation in which the call has to create it.
    if (c.plugin_config) fs::create_directories(dir / "plugin_config");

    EnableResult r = enable_websocket(dir.path(), c.password, c.port);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.port, c.expected_port);
    if (c.expected_password.empty())
      EXPECT_TRUE(is_password(r.password)) << r.password;
    else
      EXPECT_EQ(r.password, c.expected_password);
    std::vector<fs::path> written;
    for (const auto& name : c.written) written.push_back(where(name));
    EXPECT_EQ(r.files, written);
    // The binding copies each entry, because the content is edited below and the table has to stay
    // as it is.
    for (auto [name, content] : c.expected) {
      if (auto at = content.find("=PW"); at != std::string::npos)
        content.replace(at + 1, 2, r.password);
      EXPECT_EQ(read_file(where(name)), content) << name;
    }
    // Files are written under a temporary name ending in .tmp first, and none of those may be left
    // behind after success.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    auto state = read_state(dir.path());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->password, r.password);
    EXPECT_EQ(state->port, r.port);
  }
}

// Each failure has to come before the first lasting change, so global.ini, which could have been
// written, stays as it was. JSON that parses but is no object is refused, unlike text that does
// not parse, which is replaced. A folder named global.ini.tmp blocks the temporary file, so the
// write fails while the real file is still untouched.
TEST(EnableWebsocket, FailuresLeaveFilesWhole) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::optional<std::string> password;
  } cases[] = {
      {"config.json holds JSON that is no object",
       [](const fs::path& d) { write_file(config_json(d), "[1, 2]"); }, std::nullopt},
      {"password with a line break", [](const fs::path&) {}, "a\nServerEnabled=false"},
      {"temporary name taken by a folder",
       [](const fs::path& d) { fs::create_directories(d / "global.ini.tmp"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", "[General]\nName=x\n");
    c.setup(dir.path());
    // Taken after the setup, so that the files the setup creates count as part of the state to
    // preserve.
    auto before = snapshot(dir.path());
    EXPECT_ANY_THROW(enable_websocket(dir.path(), c.password));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The replay buffer counts as on when both [SimpleOutput] and [AdvOut] have RecRB=true and the
// wanted length. In the last case [AdvOut] is right already, but [SimpleOutput] has RecRB=false
// and 20 seconds, so the file is rewritten; other keys and the raw byte E9 are kept.
TEST(ProfileReplayBuffer, SetInBothOutputModesOnlyWhenSomethingDiffers) {
  const std::string on =
      "[SimpleOutput]\nRecRB=true\nRecRBTime=120\n\n[AdvOut]\nRecRB=true\nRecRBTime=120\n";
  struct Case {
    std::string name, before, after;
    bool written;
  } cases[] = {
      {"fresh profile", "[General]\nName=Untitled\n", "[General]\nName=Untitled\n\n" + on, true},
      {"on already", on, on, false},
      {"another length, other keys and bytes kept",
       "[SimpleOutput]\nFilePath=/v/caf\xe9\nRecRB=false\nRecRBTime=20\n\n[AdvOut]\n"
       "RecRB=true\nRecRBTime=120\n\n[Video]\nBaseCX=640\n",
       "[SimpleOutput]\nFilePath=/v/caf\xe9\nRecRB=true\nRecRBTime=120\n\n[AdvOut]\n"
       "RecRB=true\nRecRBTime=120\n\n[Video]\nBaseCX=640\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "global.ini", "[Basic]\nProfile=Untitled\nProfileDir=Untitled\n");
    const fs::path basic = dir / "basic" / "profiles" / "Untitled" / "basic.ini";
    write_file(basic, c.before);
    ASSERT_EQ(current_profile_ini(dir.path()), basic);
    // The check before and the result of the write are opposites: a profile that is on already
    // must not be written, and one that is not must be.
    EXPECT_EQ(profile_replay_buffer_on(basic, 120), !c.written);
    EXPECT_EQ(enable_profile_replay_buffer(basic, 120), c.written);
    EXPECT_EQ(read_file(basic), c.after);
    EXPECT_TRUE(profile_replay_buffer_on(basic, 120));
  }
}

// ProfileDir is taken as the name of a single folder below basic/profiles, from user.ini before
// global.ini. A name that would lead elsewhere, such as ".." or "a/b", gives no profile, and so
// does a folder without basic.ini.
TEST(ProfileReplayBuffer, TheCurrentProfileComesFromTheGlobalSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> profile;
  } cases[] = {
      {"global.ini names it", {{"global.ini", "[Basic]\nProfileDir=Stream\n"}}, "Stream"},
      {"user.ini first",
       {{"user.ini", "[Basic]\nProfileDir=Mine\n"}, {"global.ini", "[Basic]\nProfileDir=Stream\n"}},
       "Mine"},
      {"no profile recorded", {{"global.ini", "[General]\n"}}, std::nullopt},
      {"a profile without basic.ini", {{"global.ini", "[Basic]\nProfileDir=Gone\n"}}, std::nullopt},
      {"no way out of the profiles folder",
       {{"global.ini", "[Basic]\nProfileDir=..\n"}},
       std::nullopt},
      {"no sub-folders", {{"global.ini", "[Basic]\nProfileDir=a/b\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    // The file for "a/b" really exists, so the refusal of that name has to come from its separator
    // and not from a missing file.
    for (const char* p : {"Stream", "Mine", "a/b"})
      write_file(dir / "basic" / "profiles" / p / "basic.ini", "");
    // This is where "basic/profiles/../basic.ini" leads. Without it the ".." case would pass
    // simply because nothing is there.
    write_file(dir / "basic" / "basic.ini", "");
    auto got = current_profile_ini(dir.path());
    if (c.profile)
      EXPECT_EQ(got, dir / "basic" / "profiles" / *c.profile / "basic.ini");
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

// OBS's folder by the rule of the system named `platform` ("win32", "darwin", any other the
// XDG rule).
fs::path obs_config_dir_on(const Env& env, const std::string& platform) {
  if (platform == "win32") return obs_settings_dir_windows(env_lookup(env));
  if (platform == "darwin") return obs_settings_dir_macos(env_lookup(env));
  return obs_settings_dir_xdg(env_lookup(env));
}

TEST(ObsConfigDir, FollowsThePlatformAndEnvironment) {
  struct Case {
    Env env;
    std::string platform;
    fs::path expected;
  } cases[] = {
      {{{"APPDATA", "/appdata"}, {"USERPROFILE", "/up"}, {"XDG_CONFIG_HOME", "/x"}},
       "win32",
       "/appdata/obs-studio"},
      {{{"APPDATA", ""}, {"USERPROFILE", "/up"}}, "win32", "/up/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/a"}},
       "darwin",
       "/home/u/Library/Application Support/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}}, "linux", "/x/obs-studio"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "linux", "/home/u/.config/obs-studio"},
      {{{"HOME", "/home/u"}}, "freebsd13", "/home/u/.config/obs-studio"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(obs_config_dir_on(c.env, c.platform), c.expected) << c.platform;
}

TEST(ObsConfigDir, ReadsTheProcessEnvironmentAsUtf8) {
  TempDir dir;
  const fs::path appdata = dir.path() / utf8_path(
                                            "Donn\xc3\xa9"
                                            "es"),
                 xdg = dir.path() / utf8_path("\xe8\xa8\xad\xe5\xae\x9a");
  testing::ScopedEnv a("APPDATA", path_utf8(appdata));
  testing::ScopedEnv x("XDG_CONFIG_HOME", path_utf8(xdg));
  EXPECT_EQ(obs_config_dir_on(process_environment(), "win32"), appdata / "obs-studio");
  EXPECT_EQ(obs_config_dir_on(process_environment(), "linux"), xdg / "obs-studio");
}

TEST(GenPassword, DrawsLettersAndDigits) {
  EXPECT_TRUE(is_password(gen_password()));
  EXPECT_EQ(gen_password(0), "");
  EXPECT_EQ(gen_password(7).size(), 7u);
  // Two passwords of 20 characters out of 62 coincide with a chance of about 1 in 7e35, so equal
  // ones mean that the generator repeats itself.
  EXPECT_NE(gen_password(), gen_password());
  std::string many = gen_password(3000);
  // The alphabet has 26 + 26 + 10 = 62 characters and all have to turn up. With even draws a given
  // one is missing from 3000 with a chance of (61/62)^3000, below 1e-21, so the test does not fail
  // by bad luck.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
}

// The path has to be a folder: a regular file of that name does not count, and a missing path
// gives false without an error. An empty folder would do, as nothing inside it is set up here
// beyond an unrelated file.
TEST(ObsInstalled, MeansTheFolderExists) {
  TempDir dir;
  write_file(dir / "file", "");
  EXPECT_TRUE(obs_installed(dir.path()));
  EXPECT_FALSE(obs_installed(dir / "missing"));
  EXPECT_FALSE(obs_installed(dir / "file"));
}

}  // namespace
}  // namespace vextrel::desktop
